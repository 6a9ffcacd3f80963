/*
 * Declares list elements that carry their own links, a container for them, and a counted element
 * with read and write lock counters. Dereference joins the parts: at zero it asks the element's
 * container whether the recover box is on and then retires or deletes the object. A holder
 * therefore calls Reference when it takes an object and must not use it after its own Dereference.
 */
#pragma once
// Shared engine objects: reference counted elements kept on the volume's
// lists, with a small recover box that keeps released objects for reuse.
#include "Common/Environment.h"

class CChainElementContainer;

class CChainElement {
public:
    CChainElement() = default;
    virtual ~CChainElement() = default;
    // A copy would duplicate the links without being on the list, so copying is ruled out.
    CChainElement(const CChainElement&) = delete;
    CChainElement& operator=(const CChainElement&) = delete;

    virtual CChainElementContainer* SetContainer(CChainElementContainer* container);
    virtual int RefreshContent(unsigned int code, void* data);

    CChainElementContainer* GetContainer() const { return m_pContainer; }

private:
    // The links are private to the container, which changes them together with its head, tail and
    // count.
    friend class CChainElementContainer;
    CChainElement* m_pPrev = nullptr;
    CChainElement* m_pNext = nullptr;
    CChainElementContainer* m_pContainer = nullptr;
};

// Dereference may run delete on the object, so instances that are reference counted must be
// created with new.
class CShareElement : public CChainElement {
public:
    CShareElement();
    ~CShareElement() override;

    virtual void Reference();
    // The number of holders left; at 0 the object is retired or deleted.
    virtual unsigned int Dereference();
    virtual void ReadLock();
    virtual void ReadUnlock();
    virtual void WriteLock();
    virtual void WriteUnlock();
    virtual void RequestModifyReference();
    virtual void ReleaseModifyReference();
    virtual int TryRequestModifyReference();

    unsigned int GetReferenceCount() const { return m_uReference; }
    int GetReadLockCount() const { return m_iReadLock; }
    int GetWriteLockCount() const { return m_iWriteLock; }

protected:
    // Starts at 0, so the creator has to call Reference too before its Dereference can balance.
    unsigned int m_uReference = 0;
    // At most one of the two lock counters is above 0; the write counter does not pass 1.
    int m_iReadLock = 0;
    int m_iWriteLock = 0;
    CRITICAL_SECTION m_modifyLock{};
};

class CChainElementContainer {
public:
    CChainElementContainer();
    virtual ~CChainElementContainer();
    CChainElementContainer(const CChainElementContainer&) = delete;
    CChainElementContainer& operator=(const CChainElementContainer&) = delete;

    virtual CChainElement* AddElement(CChainElement* e);
    virtual CChainElement* RemoveElement(CChainElement* e);
    virtual CChainElement* RemoveHeadElement();
    virtual CChainElement* GetElement(int i);
    virtual CChainElement* SearchElement(int (*routine)(CChainElement*, void*), void* parameter);

    int EnableRecoverBox(int on);
    // The container takes over the object and may delete it on a later retirement, on
    // EnableRecoverBox or when it is cleared.
    void RetireObject(CChainElement* e);
    void ClearContainer();

    int GetCount() const { return m_iCount; }
    int GetRetiredCount() const { return m_iRetireObjectNumber; }
    bool IsRecoverBoxOn() const { return m_uRecoverBox != 0; }

    static constexpr int kRecoverBoxSize = 10;

private:
    void DeleteRetired();

    CChainElement* m_pMember = nullptr;
    CChainElement* m_pTail = nullptr;
    // Counts the live list alone; retired objects are counted in m_iRetireObjectNumber.
    int m_iCount = 0;
    CRITICAL_SECTION m_lock{};
    unsigned int m_uRecoverBox = 0;
    // The box runs from the newest object at the head to the oldest at the tail, where objects are
    // evicted.
    CChainElement* m_pBoxHead = nullptr;
    CChainElement* m_pBoxTail = nullptr;
    int m_iRetireObjectNumber = 0;
};
