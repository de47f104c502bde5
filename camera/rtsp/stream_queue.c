/*
 * Keeps the packet ring in one zeroed heap block: control struct, then the length array, then the
 * slot bytes. A writer fills the tail slot through streamq_slot and commits it with streamq_push,
 * while streamq_pop gives up the oldest. Equal head and tail mean empty, so one slot stays unused.
 */
#include "stream_queue.h"

#include <stdlib.h>

#include "utils.h"

struct stream_queue *streamq_alloc(int size, int count)
{
    if (size <= 0 || count <= 0)
        return NULL;
    size_t total = sizeof(struct stream_queue) + (size_t)count * sizeof(int) + (size_t)count * (size_t)size;
    struct stream_queue *q = calloc(1, total);
    if (!q) {
        err("alloc memory failed for stream_queue\n");
        return NULL;
    }
    q->size = size;
    q->count = count;
    q->pkt_len = (int *)(q + 1);
    /* The ints come before the bytes because char data needs no alignment. */
    q->data = (char *)(q->pkt_len + count);
    printf("rtsp streamq_alloc size is %zu\n", total);
    return q;
}

int streamq_slot(struct stream_queue *q, int index, char **data, int **len)
{
    if (!q || index < 0 || index >= q->count)
        return -1;
    if (data)
        *data = q->data + (size_t)index * (size_t)q->size;
    if (len)
        *len = &q->pkt_len[index];
    return 0;
}

int streamq_in_use(struct stream_queue *q, int index)
{
    if (!q)
        return -1;
    if (index < 0 || index >= q->count)
        return 0;
    if (q->head <= q->tail)
        return index >= q->head && index < q->tail;
    /* The held range wraps: with head 3 and tail 1 of 4, slots 3 and 0 are held. */
    return index >= q->head || index < q->tail;
}

int streamq_next_index(struct stream_queue *q, int index)
{
    if (!q)
        return -1;
    return (index + 1) % q->count;
}

int streamq_head_index(struct stream_queue *q)
{
    return q ? q->head : -1;
}

int streamq_tail_index(struct stream_queue *q)
{
    return q ? q->tail : -1;
}

int streamq_push(struct stream_queue *q)
{
    if (!q)
        return -1;
    int next = streamq_next_index(q, q->tail);
    /* Moving the tail onto the head would make a full ring look empty. */
    if (next == q->head)
        return -1;
    q->tail = next;
    return q->tail;
}

int streamq_pop(struct stream_queue *q)
{
    if (!q || q->head == q->tail)
        return -1;
    q->head = streamq_next_index(q, q->head);
    return q->head;
}

void streamq_free(struct stream_queue *q)
{
    free(q);
}
