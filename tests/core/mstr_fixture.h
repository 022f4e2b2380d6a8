// Strings of every storage kind for the tests of mstr and utf8.
#pragma once

#include "core/mstr.h"

#include <string>
#include <vector>

// A string of the given kind: a lazily allocated heap string, a stack-style
// block with guards, or a wrap of a writable array. The storage lives as long
// as the object; a heap string is destroyed with it.
struct TestString {
    std::vector<char> storage;
    mstr s{};

    TestString(uint32_t magic, uint32_t capacity, const char *text = "")
    {
        if (magic == MSTR_STACK) {
            storage.resize(MSTR_STACK_BYTES(capacity));
            s = {MSTR_STACK, 0, capacity, _mstr_init_data(storage.data(), capacity, MSTR_STACK)};
        } else if (magic == MSTR_ARRAY) {
            storage.assign(capacity + 1, '\0');
            s = {MSTR_ARRAY, 0, capacity, storage.data()};
        } else {
            s = {MSTR_HEAP, 0, capacity, nullptr};
        }
        mstr_strcpy(&s, text);
    }
    TestString(const TestString &) = delete;
    TestString &operator=(const TestString &) = delete;
    ~TestString()
    {
        if (s.magic == MSTR_HEAP && s.c_str)
            mstr_destroy(&s);
    }

    mstr *operator->() { return &s; }
    std::string text()
    {
        const char *t = mstr_get(&s);
        return t ? std::string(t) : std::string("<invalid>");
    }
};

// A read-only wrap of a C string.
inline mstr const_wrap(const char *text)
{
    return mstr{MSTR_CONST, 0, 0, const_cast<char *>(text)};
}
