/*
 * Exercises two intrusive containers: a growable array whose elements are named by index, and a
 * doubly linked list whose nodes the caller owns. An array element moves between two rings. Taking
 * one removes it from the free ring, a separate call links it into the used ring, and deleting it
 * puts it back at the front of the free ring. The array tests compare the order that results, and
 * a shared check walks both rings for broken links and stray elements. The linked-list tests
 * follow the node pointers directly, on circular and on null-ended lists.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "platform/ArrayList.h"
#include "platform/LinkList.h"

namespace {

// The links must come first, since expectConsistent casts an element's address straight to
// UTIL_ARRAYLIST_LINK. The fields after them are the payload that utlArrayListLookFor compares.
struct Element {
    UTIL_ARRAYLIST_LINK link;
    unsigned int key;
    unsigned int value;
};

// Indices of the ring in use, from the head.
std::vector<unsigned int> used(UTIL_ARRAYLIST* list) {
    std::vector<unsigned int> order;
    unsigned int head = utlArrayListGetHead(list);
    if (head == UTIL_ARRAYLIST_NONE) {
        return order;
    }
    unsigned int index = head;
    // The ring has no end marker, so the walk stops on returning to the head. The size test ends
    // it after capacity + 1 entries if the ring never closes, and the overlong result then fails
    // the caller's comparison.
    do {
        order.push_back(index);
        index = utlArrayListGetNext(list, index);
    } while (index != head && order.size() <= list->capacity);
    return order;
}

// Checks that the links of every element agree and that each element is on exactly
// one of the two rings.
void expectConsistent(UTIL_ARRAYLIST* list) {
    // Counts the visits to each index over both walks, so an element met twice, or on both rings,
    // is caught at its second visit.
    std::vector<int> seen(list->capacity, 0);
    unsigned int usedCount = 0;
    // The heads are signed because -1 marks an empty ring, which has nothing to walk.
    for (int head : {list->usedHead, list->freeHead}) {
        if (head < 0) {
            continue;
        }
        unsigned int index = static_cast<unsigned int>(head);
        do {
            ASSERT_LT(index, list->capacity);
            ASSERT_EQ(seen[index]++, 0) << "element " << index << " twice";
            auto* link = static_cast<UTIL_ARRAYLIST_LINK*>(utlArrayListGetAt(list, index));
            // Checking that the next element points back here at every step proves both directions
            // of the ring.
            ASSERT_EQ(static_cast<UTIL_ARRAYLIST_LINK*>(utlArrayListGetAt(list, link->next))->prev, index);
            usedCount += head == list->usedHead ? 1 : 0;
            index = link->next;
        } while (index != static_cast<unsigned int>(head));
    }
    EXPECT_EQ(usedCount, list->count);
    // An index taken with utlArrayListNew but not yet added is linked only to itself and fails
    // here, so callers must place every index they take before this check.
    for (unsigned int i = 0; i < list->capacity; ++i) {
        EXPECT_EQ(seen[i], 1) << "element " << i << " on no ring";
    }
}

class ArrayListTest : public ::testing::Test {
protected:
    // The list is created by the member initializer, before SetUp. A fatal failure here skips the
    // test body but not TearDown, so utlArrayListDestroy has to accept null.
    void SetUp() override { ASSERT_NE(list_, nullptr); }
    void TearDown() override { utlArrayListDestroy(list_); }

    // Takes a free element and links it into the used ring, at the end when append is 1 and as the
    // new head when it is 0.
    unsigned int NewInUse(int append = 1) {
        unsigned int index = utlArrayListNew(list_);
        utlArrayListAdd(list_, index, append);
        return index;
    }

    UTIL_ARRAYLIST* list_ = utlArrayListCreate(sizeof(Element), 4);
};

// A new block of indices is a ring headed by its last one, so capacity 4 gives 3, 0, 1, 2. The
// fifth request finds no free element and doubles the list to 8, whose new half gives 7, 4, 5, 6.
TEST_F(ArrayListTest, HandsOutTheLastIndexFirstAndDoublesWhenFull) {
    std::vector<unsigned int> order;
    for (int i = 0; i < 8; ++i) {
        order.push_back(utlArrayListNew(list_));
        if (i == 3) {
            EXPECT_EQ(list_->capacity, 4u);
        }
    }
    EXPECT_EQ(order, (std::vector<unsigned int>{3, 0, 1, 2, 7, 4, 5, 6}));
    EXPECT_EQ(list_->capacity, 8u);
    EXPECT_EQ(list_->freeHead, -1);
}

TEST_F(ArrayListTest, NewElementIsClearedAndLinkedToItself) {
    unsigned int index = NewInUse();
    auto* element = static_cast<Element*>(utlArrayListGetAt(list_, index));
    element->value = 0xFFFF;
    utlArrayListDelete(list_, index);
    // The element just deleted heads the free ring, so the same index comes back and the old
    // 0xFFFF would show if it were not cleared.
    ASSERT_EQ(utlArrayListNew(list_), index);
    element = static_cast<Element*>(utlArrayListGetAt(list_, index));
    EXPECT_EQ(element->value, 0u);
    EXPECT_EQ(element->link.prev, index);
    EXPECT_EQ(element->link.next, index);
}

TEST_F(ArrayListTest, AddAppendsOrMakesTheNewHead) {
    unsigned int a = NewInUse(1);
    unsigned int b = NewInUse(1);
    unsigned int c = NewInUse(0);
    EXPECT_EQ(used(list_), (std::vector<unsigned int>{c, a, b}));
    EXPECT_EQ(utlArrayListGetCount(list_), 3u);
    expectConsistent(list_);
}

TEST_F(ArrayListTest, InsertPutsTheElementRightAfterAnother) {
    unsigned int a = NewInUse();
    unsigned int b = NewInUse();
    unsigned int c = utlArrayListNew(list_);
    utlArrayListInsert(list_, c, a);
    EXPECT_EQ(used(list_), (std::vector<unsigned int>{a, c, b}));
    unsigned int d = utlArrayListNew(list_);
    // Inserting after the last element makes the new one the tail and leaves the head alone.
    utlArrayListInsert(list_, d, b);
    EXPECT_EQ(used(list_), (std::vector<unsigned int>{a, c, b, d}));
    EXPECT_EQ(utlArrayListGetCount(list_), 4u);
    expectConsistent(list_);
}

TEST_F(ArrayListTest, DeleteMovesTheHeadAndFreesTheElementFirst) {
    unsigned int a = NewInUse();
    unsigned int b = NewInUse();
    unsigned int c = NewInUse();
    EXPECT_EQ(utlArrayListDelete(list_, b), a);
    EXPECT_EQ(used(list_), (std::vector<unsigned int>{a, c}));
    EXPECT_EQ(utlArrayListDelete(list_, a), c);
    EXPECT_EQ(utlArrayListDelete(list_, c), UTIL_ARRAYLIST_NONE);
    EXPECT_EQ(utlArrayListGetCount(list_), 0u);
    expectConsistent(list_);
    // Freed last, handed out first.
    EXPECT_EQ(utlArrayListNew(list_), c);
    EXPECT_EQ(utlArrayListNew(list_), a);
}

TEST_F(ArrayListTest, DeleteAllEmptiesTheRing) {
    // Six elements force a growth to 8, so the check below must find all eight on the free ring,
    // including two that were never used.
    for (int i = 0; i < 6; ++i) {
        NewInUse();
    }
    utlArrayListDeleteAll(list_);
    EXPECT_EQ(utlArrayListGetHead(list_), UTIL_ARRAYLIST_NONE);
    EXPECT_EQ(utlArrayListGetCount(list_), 0u);
    expectConsistent(list_);
}

TEST_F(ArrayListTest, ReserveTakesAParticularFreeElement) {
    // 3 is the free head of a new list; 2 the free ring's last element.
    for (unsigned int index : {3u, 1u, 2u, 0u}) {
        EXPECT_EQ(utlArrayListReserve(list_, index), index);
        EXPECT_EQ(utlArrayListGetHead(list_), index);
        expectConsistent(list_);
    }
    EXPECT_EQ(list_->freeHead, -1);
    // Index 4 equals the capacity and is the first one out of range; a refusal must not change the
    // count.
    EXPECT_EQ(utlArrayListReserve(list_, 4), UTIL_ARRAYLIST_NONE);
    EXPECT_EQ(utlArrayListReserve(list_, 0xFFFFFFFF), UTIL_ARRAYLIST_NONE);
    EXPECT_EQ(utlArrayListGetCount(list_), 4u);
}

TEST_F(ArrayListTest, LookForComparesTheWholePayload) {
    for (unsigned int key = 10; key < 15; ++key) {
        auto* element = static_cast<Element*>(utlArrayListGetAt(list_, NewInUse()));
        element->key = key;
        element->value = key * 2;
    }
    const unsigned int found[] = {12, 24};
    unsigned int index = utlArrayListLookFor(list_, found);
    ASSERT_NE(index, UTIL_ARRAYLIST_NONE);
    EXPECT_EQ(static_cast<Element*>(utlArrayListGetAt(list_, index))->key, 12u);
    // The key matches an element but its value is 24, so a comparison of the first field alone
    // would wrongly succeed.
    const unsigned int halfMatch[] = {12, 25};
    EXPECT_EQ(utlArrayListLookFor(list_, halfMatch), UTIL_ARRAYLIST_NONE);
    utlArrayListDeleteAll(list_);
    EXPECT_EQ(utlArrayListLookFor(list_, found), UTIL_ARRAYLIST_NONE);
}

TEST_F(ArrayListTest, ElementsKeepTheirIndexAndDataAcrossGrowth) {
    std::vector<unsigned int> indices;
    for (unsigned int i = 0; i < 20; ++i) {
        indices.push_back(NewInUse());
        static_cast<Element*>(utlArrayListGetAt(list_, indices.back()))->value = i;
    }
    // Twenty elements take the capacity from 4 through 8 and 16 to 32. Elements are looked up
    // again by index because only index and data, not the address, are checked across growth.
    EXPECT_EQ(list_->capacity, 32u);
    for (unsigned int i = 0; i < 20; ++i) {
        EXPECT_EQ(static_cast<Element*>(utlArrayListGetAt(list_, indices[i]))->value, i);
    }
    EXPECT_EQ(used(list_), indices);
    expectConsistent(list_);
}

TEST(ArrayList, CreationRefusesWhatCannotHoldElements) {
    EXPECT_EQ(utlArrayListCreate(sizeof(Element), 0), nullptr);
    // An element of 4 bytes is smaller than its two links.
    EXPECT_EQ(utlArrayListCreate(4, 8), nullptr);
    // The product is 2^32, which becomes 0 in 32-bit arithmetic, so the size has to be checked for
    // overflow.
    EXPECT_EQ(utlArrayListCreate(0x10000, 0x10000), nullptr);  // 4 GiB
    utlArrayListDestroy(nullptr);
}

TEST(ArrayList, MinimalElementsHoldOnlyTheirLinks) {
    // Eight bytes are exactly the two links, and a capacity of 1 makes the second request grow the
    // list.
    UTIL_ARRAYLIST* list = utlArrayListCreate(8, 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(utlArrayListNew(list), 0u);
    utlArrayListAdd(list, 0, 0);
    EXPECT_EQ(utlArrayListNew(list), 1u);
    const char nothing = 0;
    EXPECT_EQ(utlArrayListLookFor(list, &nothing), 0u);  // an empty payload matches
    utlArrayListDestroy(list);
}

class LinkListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A node linked to itself is a circular list of one, the state in which the circular tests
        // expect head_ to start.
        for (DUZ2_LINKLIST_NODE& node : nodes_) {
            node.next = &node;
            node.prev = &node;
        }
    }

    // Nodes reached from `start` by following next, for at most 8 steps.
    std::vector<DUZ2_LINKLIST_NODE*> Forward(DUZ2_LINKLIST_NODE* start) {
        std::vector<DUZ2_LINKLIST_NODE*> order;
        // Stops at a null link as well as on returning to the start, so it serves both kinds of
        // list. Eight steps are twice the fixture's nodes, enough to expose a loop that misses the
        // start.
        for (DUZ2_LINKLIST_NODE* node = start; node && order.size() < 8; node = node->next) {
            order.push_back(node);
            if (node->next == start) {
                break;
            }
        }
        return order;
    }

    DUZ2_LINKLIST_NODE nodes_[4];
    DUZ2_LINKLIST_NODE* head_ = &nodes_[0];
};

TEST_F(LinkListTest, InsertLinksBeforeAndAfterOnACircularList) {
    // On a circular list, inserting before the head places the node at the tail.
    utlLinkListInsert(head_, &nodes_[1]);       // head, 1
    utlLinkListInsert(head_, &nodes_[2]);       // head, 1, 2
    utlLinkListInsertAfter(head_, &nodes_[3]);  // head, 3, 1, 2
    EXPECT_EQ(Forward(head_), (std::vector<DUZ2_LINKLIST_NODE*>{head_, &nodes_[3], &nodes_[1], &nodes_[2]}));
    EXPECT_EQ(head_->prev, &nodes_[2]);
    EXPECT_EQ(nodes_[1].prev, &nodes_[3]);
}

TEST_F(LinkListTest, DeleteJoinsTheNeighbours) {
    utlLinkListInsert(head_, &nodes_[1]);
    utlLinkListInsert(head_, &nodes_[2]);
    utlLinkListDelete(&nodes_[1]);
    EXPECT_EQ(Forward(head_), (std::vector<DUZ2_LINKLIST_NODE*>{head_, &nodes_[2]}));
    EXPECT_EQ(nodes_[2].prev, head_);
    // A removed node is linked to itself again and keeps no pointer into the list.
    EXPECT_EQ(nodes_[1].next, &nodes_[1]);
    EXPECT_EQ(nodes_[1].prev, &nodes_[1]);
}

TEST_F(LinkListTest, NullEndedListsAndLoneNodes) {
    DUZ2_LINKLIST_NODE a = {nullptr, nullptr};
    // Left uninitialised on purpose: an insertion has to set both links of the new node.
    DUZ2_LINKLIST_NODE b;
    DUZ2_LINKLIST_NODE c;
    utlLinkListInsertAfter(&a, &b);  // a, b
    utlLinkListInsert(&a, &c);       // c, a, b
    EXPECT_EQ(c.prev, nullptr);
    EXPECT_EQ(b.next, nullptr);
    EXPECT_EQ(Forward(&c), (std::vector<DUZ2_LINKLIST_NODE*>{&c, &a, &b}));
    // With no node before c, the deletion must skip the missing neighbour and pass the null on to
    // a.
    utlLinkListDelete(&c);
    EXPECT_EQ(a.prev, nullptr);
    DUZ2_LINKLIST_NODE lone = {nullptr, nullptr};
    utlLinkListDelete(&lone);
    EXPECT_EQ(lone.next, &lone);
    EXPECT_EQ(lone.prev, &lone);
}

}  // namespace
