// The virtual-table slot of a virtual member function, for tests that pin the order of a
// virtual interface (Itanium C++ ABI, as used by GCC and Clang: a pointer to a virtual member
// holds 1 + the slot's byte offset). Answers -1 for a non-virtual member. A virtual destructor
// occupies two slots (complete and deleting), so the first operation after it is slot 2.
#ifndef CHD_TEST_VTABLE_SLOT_H
#define CHD_TEST_VTABLE_SLOT_H

#include <cstddef>
#include <cstring>

template <class Member>
long vtable_slot(Member member) {
    static_assert(sizeof(Member) == 2 * sizeof(std::ptrdiff_t), "Itanium member pointer");
    std::ptrdiff_t words[2];
    std::memcpy(words, &member, sizeof words);
    if ((words[0] & 1) == 0)
        return -1;
    return static_cast<long>((words[0] - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

#endif
