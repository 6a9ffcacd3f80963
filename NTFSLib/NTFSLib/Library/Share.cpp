/*
 * Keeps elements on intrusive linked lists and ends their life when the last reference goes. A
 * container has a live list and a recover box, and both use the same two links in the element, so
 * an element can be on one of them at a time. The last Dereference deletes the object or, with the
 * box on, moves it there through RetireObject. SearchElement looks through both and puts a boxed
 * match back on the live list. A boxed element has no container pointer, which keeps its
 * destructor from unlinking it again.
 */
#include "Library/Share.h"

#include "Common/Fatal.h"

CChainElementContainer* CChainElement::SetContainer(CChainElementContainer* container)
{
    CChainElementContainer* old = m_pContainer;
    m_pContainer = container;
    return old;
}

int CChainElement::RefreshContent(unsigned int, void*)
{
    return 0;
}

CShareElement::CShareElement()
{
    InitializeCriticalSection(&m_modifyLock);
}

CShareElement::~CShareElement()
{
    // An object deleted while still listed takes itself off, so the list keeps no pointer to freed
    // memory.
    if (GetContainer())
        GetContainer()->RemoveElement(this);
    DeleteCriticalSection(&m_modifyLock);
}

void CShareElement::Reference()
{
    ++m_uReference;
}

unsigned int CShareElement::Dereference()
{
    NTFS_ASSERT(m_uReference > 0);
    // The count is copied because the object may be gone after the branch below; nothing after it
    // may touch a member.
    unsigned int left = --m_uReference;
    if (left == 0) {
        CChainElementContainer* c = GetContainer();
        if (c && c->IsRecoverBoxOn())
            c->RetireObject(this);
        else
            delete this;
    }
    return left;
}

// With one thread a conflicting lock could never be released by anyone else,
// so waiting would hang the service: such a request is a consistency failure.
void CShareElement::ReadLock()
{
    // The mutex covers the change of the counters and is not held for as long as the read lock
    // lasts. Read locks nest, each needing its own ReadUnlock.
    RequestModifyReference();
    NTFS_ASSERT(m_iWriteLock == 0);
    NTFS_ASSERT(m_iReadLock >= 0);
    ++m_iReadLock;
    ReleaseModifyReference();
}

void CShareElement::ReadUnlock()
{
    RequestModifyReference();
    NTFS_ASSERT(m_iReadLock > 0);
    NTFS_ASSERT(m_iWriteLock == 0);
    --m_iReadLock;
    ReleaseModifyReference();
}

void CShareElement::WriteLock()
{
    RequestModifyReference();
    // A write lock does not nest, and a holder of a read lock must give it up before asking for
    // one.
    NTFS_ASSERT(m_iReadLock == 0 && m_iWriteLock == 0);
    m_iWriteLock = 1;
    ReleaseModifyReference();
}

void CShareElement::WriteUnlock()
{
    RequestModifyReference();
    NTFS_ASSERT(m_iReadLock == 0);
    NTFS_ASSERT(m_iWriteLock > 0);
    --m_iWriteLock;
    ReleaseModifyReference();
}

void CShareElement::RequestModifyReference() { EnterMutexSection(&m_modifyLock); }
void CShareElement::ReleaseModifyReference() { LeaveMutexSection(&m_modifyLock); }
int CShareElement::TryRequestModifyReference() { return TryEnterMutexSection(&m_modifyLock); }

CChainElementContainer::CChainElementContainer()
{
    InitializeCriticalSection(&m_lock);
}

CChainElementContainer::~CChainElementContainer()
{
    ClearContainer();
    DeleteCriticalSection(&m_lock);
}

CChainElement* CChainElementContainer::AddElement(CChainElement* e)
{
    EnterMutexSection(&m_lock);
    // The old links are overwritten, so the element must not be on another list at this point.
    e->m_pPrev = m_pTail;
    e->m_pNext = nullptr;
    if (m_pTail)
        m_pTail->m_pNext = e;
    else
        m_pMember = e;
    m_pTail = e;
    ++m_iCount;
    e->SetContainer(this);
    LeaveMutexSection(&m_lock);
    return e;
}

CChainElement* CChainElementContainer::RemoveElement(CChainElement* e)
{
    // The element must belong to this container; membership is not checked, and a foreign one
    // would spoil the head, tail and count.
    EnterMutexSection(&m_lock);
    NTFS_ASSERT(m_pMember);
    if (e->m_pPrev)
        e->m_pPrev->m_pNext = e->m_pNext;
    else
        m_pMember = e->m_pNext;
    if (e->m_pNext)
        e->m_pNext->m_pPrev = e->m_pPrev;
    else
        m_pTail = e->m_pPrev;
    e->m_pPrev = e->m_pNext = nullptr;
    --m_iCount;
    e->SetContainer(nullptr);
    LeaveMutexSection(&m_lock);
    return e;
}

CChainElement* CChainElementContainer::RemoveHeadElement()
{
    return m_pMember ? RemoveElement(m_pMember) : nullptr;
}

CChainElement* CChainElementContainer::GetElement(int i)
{
    if (i < 0)
        return nullptr;
    CChainElement* e = m_pMember;
    // An index past the end runs out of elements and gives nullptr: with two elements, index 2
    // steps twice and stops on null.
    while (e && i--)
        e = e->m_pNext;
    return e;
}

CChainElement* CChainElementContainer::SearchElement(int (*routine)(CChainElement*, void*), void* parameter)
{
    for (CChainElement* e = m_pMember; e;) {
        // The successor is read first, so the routine may remove or delete the element it is given
        // and return 0.
        CChainElement* next = e->m_pNext;
        if (routine(e, parameter))
            return e;
        e = next;
    }
    // The box is searched from the most recently retired object on. Here the successor is read
    // after the call, so the routine must leave the element in place.
    for (CChainElement* e = m_pBoxHead; e; e = e->m_pNext) {
        if (!routine(e, parameter))
            continue;
        if (e->m_pPrev)
            e->m_pPrev->m_pNext = e->m_pNext;
        else
            m_pBoxHead = e->m_pNext;
        if (e->m_pNext)
            e->m_pNext->m_pPrev = e->m_pPrev;
        else
            m_pBoxTail = e->m_pPrev;
        // The box keeps its own count, while AddElement raises the live one. An object retired by
        // Dereference comes back with a reference count of 0, so the caller has to reference it
        // anew.
        --m_iRetireObjectNumber;
        return AddElement(e);
    }
    return nullptr;
}

void CChainElementContainer::RetireObject(CChainElement* e)
{
    // Must come first, since the box reuses the links of the live list.
    RemoveElement(e);
    // With ten objects in the box, an eleventh pushes out the one at the tail, the longest
    // retired, and the count stays at ten.
    if (m_iRetireObjectNumber == kRecoverBoxSize) {
        CChainElement* oldest = m_pBoxTail;
        m_pBoxTail = oldest->m_pPrev;
        if (m_pBoxTail)
            m_pBoxTail->m_pNext = nullptr;
        else
            m_pBoxHead = nullptr;
        --m_iRetireObjectNumber;
        oldest->m_pPrev = oldest->m_pNext = nullptr;
        delete oldest;
    }
    e->m_pPrev = nullptr;
    e->m_pNext = m_pBoxHead;
    if (m_pBoxHead)
        m_pBoxHead->m_pPrev = e;
    else
        m_pBoxTail = e;
    m_pBoxHead = e;
    ++m_iRetireObjectNumber;
    NTFS_ASSERT(m_iRetireObjectNumber <= kRecoverBoxSize);
}

void CChainElementContainer::DeleteRetired()
{
    while (m_pBoxHead) {
        CChainElement* e = m_pBoxHead;
        // The head moves on before the delete, so the box does not point at an object being
        // destroyed.
        m_pBoxHead = e->m_pNext;
        e->m_pPrev = e->m_pNext = nullptr;
        --m_iRetireObjectNumber;
        delete e;
    }
    m_pBoxTail = nullptr;
}

int CChainElementContainer::EnableRecoverBox(int on)
{
    int old = m_uRecoverBox ? 1 : 0;
    // A call while the box is on empties it, even if it asks for the box to stay on.
    if (m_uRecoverBox) {
        DeleteRetired();
        NTFS_ASSERT(!m_iRetireObjectNumber);
    }
    m_uRecoverBox = on ? 1u : 0u;
    return old;
}

void CChainElementContainer::ClearContainer()
{
    // Retired objects have no holder left and are deleted; live ones still belong to their holders
    // and are just unlinked.
    DeleteRetired();
    while (m_pMember)
        RemoveElement(m_pMember);
}
