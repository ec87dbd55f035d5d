#pragma once
// CRefPtr<T>: holds one reference on a reference-counted object and gives it back when it goes,
// so no path that leaves a scope early forgets a Release. Copying takes one more reference,
// moving hands the one held over. The object's own count is changed by its AddRef/Release
// (a session's, a policy's, a validator's): the holder adds no lock and no count of its own,
// and may be used from any thread the object allows.
//
//     CRefPtr<CSessionPolicy> policy = CRefPtr<CSessionPolicy>::Adopt(CSessionPolicy::Create<D>());
//     CRefPtr<CSessionPolicy> more(policy.get());   // a second reference on the same object
//
// A holder of other counted things names how to count in `Counting` (a dispatch is held by a
// reference on its session: CDispatchRef).

#include <cstddef>
#include <utility>

template <class T>
struct CRefCounting
{
    static void AddRef(T* object) { object->AddRef(); }
    static void Release(T* object) { object->Release(); }
};

template <class T, class Counting = CRefCounting<T>>
class CRefPtr
{
public:
    CRefPtr() = default;
    CRefPtr(std::nullptr_t) {}
    // Takes a new reference on `object` (null holds nothing).
    explicit CRefPtr(T* object) : m_object(object)
    {
        if (m_object != nullptr)
            Counting::AddRef(m_object);
    }
    // Takes over a reference the caller holds already (one a Create or a getter handed out).
    [[nodiscard]] static CRefPtr Adopt(T* object)
    {
        CRefPtr held;
        held.m_object = object;
        return held;
    }

    ~CRefPtr() { reset(); }
    CRefPtr(const CRefPtr& other) : CRefPtr(other.m_object) {}
    CRefPtr(CRefPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    CRefPtr& operator=(const CRefPtr& other)
    {
        CRefPtr copy(other);
        swap(copy);
        return *this;
    }
    CRefPtr& operator=(CRefPtr&& other) noexcept
    {
        CRefPtr moved(std::move(other));
        swap(moved);
        return *this;
    }

    // Gives the reference back now; the holder is empty after.
    void reset()
    {
        if (T* object = std::exchange(m_object, nullptr))
            Counting::Release(object);
    }
    // Hands the reference to the caller without giving it back (for a holder that must let go
    // of an object it can no longer reach safely). The holder is empty after.
    [[nodiscard]] T* Detach() { return std::exchange(m_object, nullptr); }
    void swap(CRefPtr& other) noexcept { std::swap(m_object, other.m_object); }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    friend bool operator==(const CRefPtr& held, std::nullptr_t) { return held.m_object == nullptr; }
    friend bool operator==(const CRefPtr& held, const T* object) { return held.m_object == object; }

private:
    T* m_object = nullptr;
};
