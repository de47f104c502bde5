/* Ring of fixed-size packet slots: one writer commits at the tail, every reader keeps
 * its own index, the oldest packet is dropped at the head. */
#ifndef RTSP_STREAM_QUEUE_H
#define RTSP_STREAM_QUEUE_H

#ifdef __cplusplus
extern "C" {
#endif

struct stream_queue {
    int size;  /* bytes per slot */
    int count; /* slots; at most count - 1 are held */
    int head;  /* oldest held packet */
    int tail;  /* slot the next packet goes into */
    int *pkt_len;
    char *data;
};

struct stream_queue *streamq_alloc(int size, int count);
int streamq_slot(struct stream_queue *q, int index, char **data, int **len);
int streamq_in_use(struct stream_queue *q, int index);
int streamq_next_index(struct stream_queue *q, int index);
int streamq_head_index(struct stream_queue *q);
int streamq_tail_index(struct stream_queue *q);
int streamq_push(struct stream_queue *q);
int streamq_pop(struct stream_queue *q);
void streamq_free(struct stream_queue *q);

#ifdef __cplusplus
}
#endif
#endif
