/*
 * Stores trivially copyable elements in one malloc block and keeps them contiguous, so they can be
 * moved as raw bytes. Insertion opens a gap and may replace the block, while removal closes the
 * gap and keeps the capacity. Pointers and references to elements therefore hold only until the
 * next change.
 */
#pragma once
// Growable array of plain elements. It owns its block, never what pointer
// elements point to; it grows one element at a time and never shrinks.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "Common/Environment.h"
#include "Common/Fatal.h"

template <typename T>
class CAutoArray {
    // Elements are copied and dropped as bytes, with no constructor or destructor run.
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memmove");

public:
    CAutoArray() { InitializeCriticalSection(&m_lock); }
    ~CAutoArray()
    {
        std::free(m_data);
        DeleteCriticalSection(&m_lock);
    }
    CAutoArray(const CAutoArray&) = delete;
    CAutoArray& operator=(const CAutoArray&) = delete;

    // -1 puts the item first; any other index puts it after min(index, count - 1).
    // Returns false only when memory for a larger block is missing.
    bool InsertItem(int index, const T* item)
    {
        EnterMutexSection(&m_lock);
        // With three elements, index -1 gives position 0, index 0 gives 1, and index 2 or anything
        // above gives 3, the end.
        int pos = index < 0 ? 0 : (index >= m_count ? m_count : index + 1);
        if (m_count == 0)
            pos = 0;
        if (m_count == m_capacity) {
            // A failed allocation leaves the old block and count untouched.
            T* block = static_cast<T*>(std::malloc(sizeof(T) * (static_cast<size_t>(m_capacity) + 1)));
            if (!block) {
                LeaveMutexSection(&m_lock);
                return false;
            }
            if (m_data) {
                // Two copies around pos leave the gap for the new element, so no second move is
                // needed.
                std::memcpy(block, m_data, sizeof(T) * static_cast<size_t>(pos));
                std::memcpy(block + pos + 1, m_data + pos, sizeof(T) * static_cast<size_t>(m_count - pos));
            }
            std::free(m_data);
            m_data = block;
            ++m_capacity;
        } else {
            std::memmove(m_data + pos + 1, m_data + pos, sizeof(T) * static_cast<size_t>(m_count - pos));
        }
        // The item must lie outside this array: by now the old block is freed or its elements have
        // shifted.
        std::memcpy(m_data + pos, item, sizeof(T));
        ++m_count;
        LeaveMutexSection(&m_lock);
        return true;
    }

    bool RemoveItem(int index)
    {
        EnterMutexSection(&m_lock);
        bool ok = index >= 0 && index < m_count;
        if (ok) {
            // Removing the last element moves zero bytes; only the count changes.
            std::memmove(m_data + index, m_data + index + 1, sizeof(T) * static_cast<size_t>(m_count - index - 1));
            --m_count;
        }
        LeaveMutexSection(&m_lock);
        return ok;
    }

    // Compares raw bytes, so padding inside T counts too, and removes only the first match.
    bool RemoveItem(const T* item)
    {
        for (int i = 0; i < m_count; ++i)
            if (std::memcmp(&m_data[i], item, sizeof(T)) == 0)
                return RemoveItem(i);
        return false;
    }

    // Returns the index of the first element for which the routine gives non-zero, or -1; later
    // elements are not visited.
    int SearchContent(int (*routine)(void* element, void* parameter), void* parameter)
    {
        for (int i = 0; i < m_count; ++i)
            if (routine(&m_data[i], parameter))
                return i;
        return -1;
    }

    int GetCount() const { return m_count; }
    int GetCapacity() const { return m_capacity; }
    // The pointer goes stale when an insertion replaces the block, and it is null before the first
    // one.
    T* GetData() { return m_data; }
    T& operator[](int i)
    {
        // An index out of range ends the process through NtfsFatal instead of returning an error.
        NTFS_ASSERT(i >= 0 && i < m_count);
        return m_data[i];
    }
    // Keeps the block, so refilling up to the old capacity allocates nothing.
    void RemoveAll() { m_count = 0; }

private:
    T* m_data = nullptr;
    int m_count = 0;
    int m_capacity = 0;
    CRITICAL_SECTION m_lock{};
};
