/*
 * Tests the growable array whose handle points at the elements, with its bookkeeping in ints just
 * before them. Callers cast the handle to their element type and index it like a plain array.
 * Calls that can grow the array take the address of the handle, because growth may move the block;
 * the others take the handle itself. The tests follow size and capacity through pushes, inserts,
 * deletes and clearing, and check that refused calls leave the elements alone.
 */
#include "foundation/vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The three ints in front of the data: capacity, size, element size.
int capacityOf(void *h)
{
    return static_cast<int *>(h)[-3];
}

std::vector<int> ints(int *v)
{
    return std::vector<int>(v, v + Vector_size(v));
}

}  // namespace

TEST(Vector, NewArrayIsEmptyWithRoomForTen)
{
    void *h = Vector(sizeof(double));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(capacityOf(h), 10);
    EXPECT_EQ(static_cast<int *>(h)[-2], 0);
    EXPECT_EQ(static_cast<int *>(h)[-1], static_cast<int>(sizeof(double)));
    EXPECT_EQ(Vector_size(h), 0);
    // Three ints take 12 bytes, so a header at the very start of an aligned block would not leave
    // the data on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 16, 0u);
    Vector_free(h);
    EXPECT_EQ(Vector(0), nullptr);
    EXPECT_EQ(Vector(-8), nullptr);
}

TEST(Vector, PointerArrayDoublesAndKeepsItsContents)
{
    static char names[11][4] = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9", "h10"};
    auto **hosts = static_cast<char **>(Vector(sizeof(char *)));
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(Vector_pushback_p(&hosts, names[i]), i + 1);
    // Ten elements fill the array without growing it; the eleventh push doubles it to 20.
    EXPECT_EQ(capacityOf(hosts), 10);
    EXPECT_EQ(Vector_pushback_p(&hosts, names[10]), 11);  // may move the handle
    EXPECT_EQ(capacityOf(hosts), 20);
    for (int i = 0; i < 11; i++)
        EXPECT_EQ(hosts[i], names[i]);
    Vector_free(hosts);
}

TEST(Vector, InsertMovesLaterElementsUpInOrder)
{
    auto *v = static_cast<int *>(Vector(sizeof(int)));
    for (int x : {1, 2, 3})
        Vector_pushback(&v, &x);
    int zero = 0, mid = 9;
    EXPECT_EQ(Vector_insert(&v, &zero, 0), 4);
    // The index refers to the array as it is now, {0,1,2,3}: 9 goes to place 2, and 2 and 3 move
    // up.
    EXPECT_EQ(Vector_insert(&v, &mid, 2), 5);
    EXPECT_EQ(ints(v), (std::vector<int>{0, 1, 9, 2, 3}));
    int end = 7;
    EXPECT_EQ(Vector_insert(&v, &end, 5), 6);  // index size appends
    EXPECT_EQ(ints(v), (std::vector<int>{0, 1, 9, 2, 3, 7}));
    Vector_free(v);
}

TEST(Vector, BadIndexIsRefusedButGrowthStays)
{
    auto *v = static_cast<int *>(Vector(sizeof(int)));
    for (int i = 0; i < 10; i++)
        Vector_pushback(&v, &i);
    int x = 42;
    EXPECT_EQ(Vector_insert(&v, &x, 11), -1);
    EXPECT_EQ(Vector_insert(&v, &x, -1), -1);
    EXPECT_EQ(capacityOf(v), 20);  // the full array grew before the index was checked
    EXPECT_EQ(ints(v), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(Vector_insert(&v, nullptr, 0), -1);
    EXPECT_EQ(Vector_insert(nullptr, &x, 0), -1);
    int *none = nullptr;
    EXPECT_EQ(Vector_pushback(&none, &x), -1);
    EXPECT_EQ(Vector_pushback_p(&v, &x), -1);  // ints are not pointers
    EXPECT_EQ(Vector_size(v), 10);
    Vector_free(v);
}

TEST(Vector, DeleteClearAndFree)
{
    auto *v = static_cast<int *>(Vector(sizeof(int)));
    for (int i = 0; i < 12; i++)
        Vector_pushback(&v, &i);
    EXPECT_EQ(Vector_delete(v, 12), -1);
    EXPECT_EQ(Vector_delete(v, -1), -1);
    EXPECT_EQ(Vector_delete(v, 11), 11);
    // A successful delete returns the new size. With 0 and 11 gone, the array holds 1 to 10, so
    // index 4 below removes the value 5.
    EXPECT_EQ(Vector_delete(v, 0), 10);
    EXPECT_EQ(Vector_delete(v, 4), 9);
    EXPECT_EQ(ints(v), (std::vector<int>{1, 2, 3, 4, 6, 7, 8, 9, 10}));
    // Twelve pushes took the capacity from 10 to 20, and neither deleting nor clearing gives it
    // back.
    EXPECT_EQ(capacityOf(v), 20);
    Vector_clear(v);
    EXPECT_EQ(Vector_size(v), 0);
    EXPECT_EQ(capacityOf(v), 20);
    EXPECT_EQ(Vector_delete(v, 0), -1);

    EXPECT_EQ(Vector_size(nullptr), 0);
    EXPECT_EQ(Vector_delete(nullptr, 0), -1);
    Vector_clear(nullptr);
    EXPECT_EQ(Vector_free(nullptr), 0);
    EXPECT_EQ(Vector_free(v), 0);
}

TEST(Vector, StoresRecordsByValue)
{
    struct Rec {
        char name[12];
        double load;
    };
    auto *v = static_cast<Rec *>(Vector(sizeof(Rec)));
    for (int i = 0; i < 25; i++) {
        Rec r{};
        snprintf(r.name, sizeof r.name, "host%d", i);
        r.load = i / 2.0;
        ASSERT_EQ(Vector_pushback(&v, &r), i + 1);
    }
    // Growth at the 11th and the 21st push: 10, 20, 40.
    EXPECT_EQ(capacityOf(v), 40);
    EXPECT_STREQ(v[24].name, "host24");
    EXPECT_DOUBLE_EQ(v[17].load, 8.5);
    Vector_free(v);
}
