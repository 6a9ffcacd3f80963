/*
 * Checks how reference counts, the container and its optional recover box decide when a shared
 * element is deleted. Obj counts its destructor calls in g_deleted, which the tests that use it
 * reset first.
 */
#include <gtest/gtest.h>

#include "Library/Share.h"

namespace {
int g_deleted = 0;
struct Obj : CShareElement {
    explicit Obj(int k) : key(k) {}
    ~Obj() override { ++g_deleted; }
    int key;
};
int MatchKey(CChainElement* e, void* p) { return static_cast<Obj*>(e)->key == *static_cast<int*>(p); }

// The element comes back holding one reference, so a single Dereference is its last.
Obj* Make(CChainElementContainer& c, int key)
{
    auto* o = new Obj(key);
    c.AddElement(o);
    o->Reference();
    return o;
}
} // namespace

TEST(Share, RecoverBoxKeepsTenAndRevives)
{
    g_deleted = 0;
    {
        CChainElementContainer c;
        c.EnableRecoverBox(1);
        // Each last Dereference retires the object into the box, which holds ten, so the eleventh
        // pushes out key 0.
        for (int k = 0; k < 11; ++k)
            Make(c, k)->Dereference();
        EXPECT_EQ(g_deleted, 1); // the oldest (key 0) was evicted
        EXPECT_EQ(c.GetRetiredCount(), 10);
        EXPECT_EQ(c.GetCount(), 0);

        int key = 0;
        EXPECT_EQ(c.SearchElement(MatchKey, &key), nullptr);
        key = 4;
        // A search also looks in the box and moves the hit back among the live elements, still
        // with no references.
        auto* o = static_cast<Obj*>(c.SearchElement(MatchKey, &key));
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->GetReferenceCount(), 0u);
        EXPECT_EQ(c.GetRetiredCount(), 9);
        EXPECT_EQ(c.GetCount(), 1);
        o->Reference();
        EXPECT_EQ(c.SearchElement(MatchKey, &key), o);
        o->Dereference();
        EXPECT_EQ(c.GetRetiredCount(), 10);
    }
    // Destroying the container deletes the ten still retired: 1 + 10 = 11.
    EXPECT_EQ(g_deleted, 11);
}

TEST(Share, DereferenceWithoutBoxDeletes)
{
    g_deleted = 0;
    CChainElementContainer c;
    Obj* a = Make(c, 1);
    Obj* b = Make(c, 2);
    EXPECT_EQ(c.GetElement(1), b);
    EXPECT_EQ(c.GetElement(2), nullptr);
    a->Reference();
    EXPECT_EQ(a->Dereference(), 1u);
    EXPECT_EQ(g_deleted, 0);
    a->Dereference();
    EXPECT_EQ(g_deleted, 1);
    EXPECT_EQ(c.GetCount(), 1);
    // Removal only detaches the element; its reference remains, and dropping that deletes it.
    EXPECT_EQ(c.RemoveHeadElement(), b);
    EXPECT_EQ(b->GetContainer(), nullptr);
    EXPECT_EQ(c.RemoveHeadElement(), nullptr);
    b->Dereference();
    EXPECT_EQ(g_deleted, 2);
}

TEST(Share, LockCounters)
{
    Obj o(1);
    o.ReadLock();
    o.ReadLock();
    EXPECT_EQ(o.GetReadLockCount(), 2);
    o.ReadUnlock();
    o.ReadUnlock();
    o.WriteLock();
    EXPECT_EQ(o.GetWriteLockCount(), 1);
    o.WriteUnlock();
    EXPECT_EQ(o.GetWriteLockCount(), 0);
}
