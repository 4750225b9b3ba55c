/*
 * Splices nodes into and out of doubly linked lists in constant time, testing each neighbour for
 * null so that open-ended lists work as well as circular ones.
 */
#include "platform/LinkList.h"

void utlLinkListInsert(DUZ2_LINKLIST_NODE* node, DUZ2_LINKLIST_NODE* newNode) {
    newNode->next = node;
    newNode->prev = node->prev;
    if (node->prev) {
        node->prev->next = newNode;
    }
    node->prev = newNode;
}

void utlLinkListInsertAfter(DUZ2_LINKLIST_NODE* node, DUZ2_LINKLIST_NODE* newNode) {
    newNode->prev = node;
    newNode->next = node->next;
    if (node->next) {
        node->next->prev = newNode;
    }
    node->next = newNode;
}

void utlLinkListDelete(DUZ2_LINKLIST_NODE* node) {
    if (node->next) {
        node->next->prev = node->prev;
    }
    if (node->prev) {
        node->prev->next = node->next;
    }
    // With both links on itself, a second delete touches no other node.
    node->next = node;
    node->prev = node;
}
