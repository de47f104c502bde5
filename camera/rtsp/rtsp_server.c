/*
 * Serves encoded video over RTSP from the caller's thread, with sockets that do not block.
 * rtsp_tx_video() cuts a frame into RTP packets, puts them into the session's ring and sends them
 * to the playing clients. rtsp_do_event() runs one round: it drops expired clients, accepts new
 * ones, answers requests and sends on what a socket did not take before. Each client keeps its own
 * read position in the shared ring, so a slow one falls behind without holding up the rest.
 * Nothing here takes a lock, so the calls for one server belong on one thread, from
 * rtsp_new_server() and rtsp_set_video() to rtsp_close_server().
 */
#include "rtsp_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "rtsp_msg.h"
#include "stream_queue.h"
#include "utils.h"

#define RTSP_DEFAULT_PORT 554
#define RTSP_REQBUF_SIZE 1024
/* Size of one ring slot, RTP header included. With 8 bytes of UDP and 20 of IPv4 header a packet
   is 1484 bytes, below Ethernet's 1500. */
#define RTP_MAX_PKTSIZE 1456
/* Two frames of 600 packets and one more slot: rtsp_tx_video() keeps a slot free between the end
   of the ring and its head. */
#define VRTP_MAX_NBPKTS 1201
#define VRTP_PT_ID 96
#define VRTSP_SAMPLE_RATE 90000
/* Bounds the arrays on the stack of rtsp_tx_video(). 600 slots of 1456 bytes hold 873600 bytes
   with headers; a frame that needs more is dropped whole. */
#define RTP_MAX_PKTS_PER_FRAME 600
#define RTCP_SR_INTERVAL_US 5000000ULL
/* A sender report without report blocks: 8 bytes of header and SSRC and 20 of sender information. */
#define RTCP_SR_SIZE 28
#define RTSP_SSRC_START 0x22345678
/* The seconds from 1900, where NTP time starts, to 1970, where Unix time starts, in microseconds. */
#define NTP_UNIX_OFFSET_US 2208988800000000ULL

/* TCP output of one connection: responses, "$" frames and sender reports leave in
 * the order they were written and each one whole, whatever the socket takes per
 * send. RTP leaves a reserve so that a response always fits. */
#define RTSP_OUTBUF_SIZE 32768
/* 24576 bytes. Sender reports and responses are given the full 32768 as their limit instead. */
#define RTSP_OUTBUF_RTP_LIMIT (RTSP_OUTBUF_SIZE - 8192)

/* Connections are cheap to open and each one holds descriptors: a host that opens
 * many and says nothing must not take the server's room from real viewers. */
#define RTSP_MAX_CLIENTS 64
/* Bounds the time one round spends on new connections; the rest stay in the listen backlog for the
   next round. */
#define RTSP_ACCEPTS_PER_ROUND 16
/* a new connection's first request, or the rest of one that has begun */
#define RTSP_REQUEST_TIMEOUT_US 5000000ULL
/* a connection that neither plays nor asks anything (RTSP's default session time-out) */
#define RTSP_IDLE_TIMEOUT_US 60000000ULL
/* output waiting that the peer does not take: it stopped reading or is gone */
#define RTSP_STALL_TIMEOUT_US 10000000ULL
/* The same ten seconds as RTSP_STALL_TIMEOUT_US, in milliseconds as the socket option wants them. */
#define RTSP_USER_TIMEOUT_MS 10000

/* A circular list whose links lie inside the listed structs, so linking allocates nothing. An
   empty list is a head that points to itself, and a walk ends when it is back at the head. */
struct list_head {
    struct list_head *prev, *next;
};

/* Goes from a link back to the struct that holds it. The member must be the one the list was
   linked through: a client has both srv_link and session_link. */
#define list_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))

static void list_init(struct list_head *h)
{
    h->prev = h->next = h;
}

static void list_add_tail(struct list_head *n, struct list_head *h)
{
    n->prev = h->prev;
    n->next = h;
    h->prev->next = n;
    h->prev = n;
}

/* Leaves the node pointing to itself, so deleting it again, or deleting one that was initialised
   but never linked, changes nothing. rtsp_del_client_connection() relies on this for clients
   without a session. */
static void list_del(struct list_head *n)
{
    n->prev->next = n->next;
    n->next->prev = n->prev;
    list_init(n);
}

/* INIT until the first SETUP, READY once set up or paused, PLAYING while packets are sent. INIT is
   also what TEARDOWN goes back to. */
enum { RTSP_CC_STATE_INIT = 0, RTSP_CC_STATE_READY, RTSP_CC_STATE_PLAYING };
/* UDP is 0 and TCP is 1, so is_over_tcp can be tested as a plain truth value. */
enum { RTP_TRANSPORT_UDP = 0, RTP_TRANSPORT_TCP };

struct rtsp_client_connection;

/* The media side of one client, made by SETUP and owned by that client. Index 0 of the pairs is
   RTP and index 1 is RTCP. Over TCP tcp_sockfd is the client's own RTSP socket, so it is not
   closed here. */
struct rtp_connection {
    int is_over_tcp;
    int tcp_sockfd;
    int tcp_interleaved[2];
    int udp_sockfd[2];
    uint16_t udp_localport[2];
    uint16_t udp_peerport[2];
    struct in_addr peer_addr;
    /* The next ring slot to send to this client. It equals the ring's tail when the client has
       caught up. */
    int streamq_index;
    uint32_t ssrc;
    uint32_t rtcp_packet_count;
    uint32_t rtcp_octet_count;
    /* The frame time of the last sender report handed over; 0 means none yet, so the first one
       goes out at once. */
    uint64_t rtcp_last_ts;
    struct rtsp_client_connection *cc;
};

/* Owns both lists: rtsp_close_server() deletes what is still linked. nclients follows the length
   of the clients list and is changed only where a client is linked or deleted. */
struct rtsp_server {
    int sockfd;
    struct list_head sessions;
    struct list_head clients;
    int nclients;
};

/* One path and its video stream. vcodec_id 0 means that no video is set, and SETUP and
   rtsp_tx_video() then refuse. The codec data picks the union member by vcodec_id and fills the
   SDP. */
struct rtsp_session {
    char path[64];
    int vcodec_id;
    union {
        struct codec_data_h264 h264;
        struct codec_data_h265 h265;
    } vcodec_data;
    struct rtp_enc_state vrtpe;
    struct stream_queue *vstreamq;
    /* Added to a frame time to get NTP time, both in microseconds. */
    int64_t video_ntptime_of_zero_ts;
    struct rtsp_server *srv;
    struct list_head clients;
    struct list_head link;
};

/* One accepted socket with its request and output buffers. It hangs on the server's list for its
   whole life and on a session's list from the first request that names a known path. */
struct rtsp_client_connection {
    int state;
    int sockfd;
    struct in_addr peer_addr;
    unsigned int session_id;
    char reqbuf[RTSP_REQBUF_SIZE];
    /* Stays at or below RTSP_REQBUF_SIZE - 1, so that the terminating NUL has a place. */
    int reqlen;
    struct rtp_connection *vrtp;
    struct rtsp_server *srv;
    struct rtsp_session *session;
    struct list_head srv_link;
    struct list_head session_link;
    char *outbuf;
    /* The bytes from outoff up to outlen wait for the socket; equal offsets mean nothing waits.
       The buffer itself is allocated at the first output. */
    int outlen;
    int outoff;
    uint64_t last_request_us; /* accept, then each complete request */
    /* When the oldest unfinished request in reqbuf began; it counts only while reqlen is above 0. */
    uint64_t partial_since_us;
    uint64_t out_moved_us;
    int requests;
    int out_moved; /* the socket took bytes since the last round */
    int fresh;     /* accepted in this round: not in its select sets */
};

static void rtsp_del_client_connection(struct rtsp_client_connection *cc);

/* Counts up across servers and sessions of the process, so each SETUP gives its RTP connection a
   new number. */
static uint32_t rtsp_ssrc = RTSP_SSRC_START;

static uint32_t rtsp_next_ssrc(void)
{
    return rtsp_ssrc++;
}

/* The clock for frame times and for the time-outs here. It does not jump when the wall clock is
   set. */
uint64_t rtsp_clock_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ULL + (uint64_t)ts.tv_nsec / 1000ULL;
}

uint64_t rtsp_ntp_time_us(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    return (uint64_t)tv.tv_sec * 1000000ULL + (uint64_t)tv.tv_usec + NTP_UNIX_OFFSET_US;
}

/* Tells whether path a equals b or is a parent of it by whole segments; the order of the arguments
   matters. Both get a closing slash and are compared over the length of a: "/usb/0" becomes
   "/usb/0/", which matches "/usb/0/track1" but not "/usb/01". */
static int rtsp_path_match(const char *a, const char *b)
{
    char pa[64];
    char pb[64];
    /* 62 characters leave room for the added slash and the NUL in 64 bytes. */
    snprintf(pa, sizeof pa, "%.62s", a);
    snprintf(pb, sizeof pb, "%.62s", b);
    size_t la = strlen(pa);
    size_t lb = strlen(pb);
    if (la == 0 || pa[la - 1] != '/')
        pa[la++] = '/', pa[la] = '\0';
    if (lb == 0 || pb[lb - 1] != '/')
        pb[lb++] = '/', pb[lb] = '\0';
    return strncmp(pa, pb, la) == 0;
}

/* Errors after which the same call may simply be tried later. Callers treat them as nothing done
   rather than as a broken connection. */
static int is_transient(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK || e == EINTR;
}

/* Failure is only logged. The sends and receives here also pass MSG_DONTWAIT, while accept depends
   on this flag. */
static void set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        warn("fcntl F_GETFL failed: %s\n", strerror(errno));
        return;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        warn("fcntl F_SETFL failed: %s\n", strerror(errno));
}

/* ---- TCP output ---------------------------------------------------------------- */

/* Sends what is waiting; 0 when the buffer is empty or the socket is full, -1 on a
 * socket error. */
static int rtsp_client_flush(struct rtsp_client_connection *cc)
{
    while (cc->outlen > cc->outoff) {
        /* MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
           would end the process. */
        ssize_t n = send(cc->sockfd, cc->outbuf + cc->outoff, (size_t)(cc->outlen - cc->outoff), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (is_transient(errno))
                return 0;
            return -1;
        }
        cc->outoff += (int)n;
        cc->out_moved = 1;
    }
    /* Starting again at 0 gives the whole buffer back and lets the next output go straight to the
       socket. */
    cc->outlen = cc->outoff = 0;
    return 0;
}

/* Writes the pieces as one unit: 1 taken whole (sent or queued), 0 no room now
 * (nothing taken), -1 socket error. */
static int rtsp_client_output(struct rtsp_client_connection *cc, const struct iovec *iov, int iovcnt, int limit)
{
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    /* Such a unit would not fit even an empty buffer, so waiting for room would not help. */
    if (total > (size_t)RTSP_OUTBUF_SIZE)
        return -1;
    /* Allocated before the direct send below, because a partial send must be able to keep its
       rest. */
    if (!cc->outbuf) {
        cc->outbuf = malloc(RTSP_OUTBUF_SIZE);
        if (!cc->outbuf)
            return -1;
    }
    /* What waits goes out first; otherwise a new unit could overtake it or land in the middle of a
       half-sent one. */
    if (rtsp_client_flush(cc) < 0)
        return -1;
    size_t sent = 0;
    /* With nothing waiting, one call offers all pieces to the socket. The limit is not tested on
       this path: total fits the empty buffer, so a unit that was sent in part can be kept whole. */
    if (cc->outlen == 0) {
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = (struct iovec *)iov;
        mh.msg_iovlen = (size_t)iovcnt;
        ssize_t n = sendmsg(cc->sockfd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (!is_transient(errno))
                return -1;
            n = 0;
        }
        sent = (size_t)n;
        if (sent > 0)
            cc->out_moved = 1;
        if (sent == total)
            return 1;
    } else {
        /* Moves the waiting bytes to the front, so that the room test and the copy below need only
           outlen. */
        if (cc->outoff > 0) {
            memmove(cc->outbuf, cc->outbuf + cc->outoff, (size_t)(cc->outlen - cc->outoff));
            cc->outlen -= cc->outoff;
            cc->outoff = 0;
        }
        /* With 24000 bytes waiting, an RTP unit of 4 + 1456 bytes would reach 25460, above 24576,
           and is turned away. A response of 500 bytes still fits below 32768. */
        if ((size_t)cc->outlen + total > (size_t)limit)
            return 0;
    }
    /* keep what the socket did not take, right behind what is already waiting */
    size_t skip = sent;
    /* Passes over what the socket took. If 100 bytes of a 4-byte header and a 1456-byte packet
       went out, the header is skipped whole, skip falls to 96 and the last 1360 bytes of the
       packet are kept. */
    for (int i = 0; i < iovcnt; i++) {
        size_t l = iov[i].iov_len;
        if (skip >= l) {
            skip -= l;
            continue;
        }
        memcpy(cc->outbuf + cc->outlen, (const char *)iov[i].iov_base + skip, l - skip);
        cc->outlen += (int)(l - skip);
        skip = 0;
    }
    return 1;
}

/* ---- RTP connections ------------------------------------------------------------ */

static int __rtp_udp_local_setup(struct rtp_connection *rtp)
{
    /* Tries port pairs from 49152 up, RTP on the even port and RTCP on the next one. port is wider
       than 16 bits so that the loop can reach 0x10000 and end. */
    for (unsigned int port = 0xC000; port < 0x10000; port += 2) {
        int rtp_fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (rtp_fd < 0) {
            err("create rtp socket failed: %s\n", strerror(errno));
            return -1;
        }
        int rtcp_fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (rtcp_fd < 0) {
            err("create rtcp socket failed: %s\n", strerror(errno));
            close(rtp_fd);
            return -1;
        }
        /* FD_SET on a descriptor of FD_SETSIZE or more would write outside the set, so the pair is
           refused before rtsp_do_event() can watch it. */
        if (rtp_fd >= FD_SETSIZE || rtcp_fd >= FD_SETSIZE) {
            err("rtp sockets %d/%d beyond what select can watch\n", rtp_fd, rtcp_fd);
            close(rtp_fd);
            close(rtcp_fd);
            return -1;
        }
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons((uint16_t)port);
        int ok = bind(rtp_fd, (struct sockaddr *)&a, sizeof a) == 0;
        a.sin_port = htons((uint16_t)(port + 1));
        ok = ok && bind(rtcp_fd, (struct sockaddr *)&a, sizeof a) == 0;
        /* Both sockets are given up even if only the second bind failed, because a bound socket
           cannot be bound to the next port. */
        if (!ok) {
            close(rtp_fd);
            close(rtcp_fd);
            continue;
        }
        set_nonblock(rtp_fd);
        set_nonblock(rtcp_fd);
        rtp->udp_sockfd[0] = rtp_fd;
        rtp->udp_sockfd[1] = rtcp_fd;
        rtp->udp_localport[0] = (uint16_t)port;
        rtp->udp_localport[1] = (uint16_t)(port + 1);
        return 0;
    }
    err("not found free local port for rtp/rtcp\n");
    return -1;
}

/* Builds the media side for SETUP and stores it in cc->vrtp only on success. An earlier one must
   have been deleted before, as its pointer is overwritten here. */
static int rtsp_new_rtp_connection(struct rtsp_client_connection *cc, int istcp, int peer_port, int peer_chn)
{
    struct rtp_connection *rtp = calloc(1, sizeof *rtp);
    if (!rtp) {
        err("alloc mem for rtp session failed: %s\n", strerror(errno));
        return -1;
    }
    rtp->ssrc = rtsp_next_ssrc();
    rtp->peer_addr = cc->peer_addr;
    rtp->cc = cc;
    /* 0 is a valid descriptor, so "none" has to be -1. */
    rtp->udp_sockfd[0] = rtp->udp_sockfd[1] = -1;
    if (istcp) {
        rtp->is_over_tcp = RTP_TRANSPORT_TCP;
        rtp->tcp_sockfd = cc->sockfd;
        rtp->tcp_interleaved[0] = peer_chn;
        rtp->tcp_interleaved[1] = peer_chn + 1;
        info("new rtp over tcp for %s ssrc:%08x peer_addr:%s interleaved:%u-%u\n", "video", rtp->ssrc, inet_ntoa(cc->peer_addr),
             (unsigned)rtp->tcp_interleaved[0], (unsigned)rtp->tcp_interleaved[1]);
    } else {
        if (__rtp_udp_local_setup(rtp) < 0) {
            free(rtp);
            return -1;
        }
        rtp->is_over_tcp = RTP_TRANSPORT_UDP;
        rtp->udp_peerport[0] = (uint16_t)peer_port;
        rtp->udp_peerport[1] = (uint16_t)(peer_port + 1);
        info("new rtp over udp for %s ssrc:%08x local_port:%u-%u peer_addr:%s peer_port:%u-%u\n", "video", rtp->ssrc, rtp->udp_localport[0],
             rtp->udp_localport[1], inet_ntoa(cc->peer_addr), rtp->udp_peerport[0], rtp->udp_peerport[1]);
    }
    cc->vrtp = rtp;
    return 0;
}

/* Does nothing without an RTP connection. Over TCP the socket stays open, since it also carries
   the RTSP requests. */
static void rtsp_del_rtp_connection(struct rtsp_client_connection *cc)
{
    struct rtp_connection *rtp = cc->vrtp;
    if (!rtp)
        return;
    if (!rtp->is_over_tcp) {
        close(rtp->udp_sockfd[0]);
        close(rtp->udp_sockfd[1]);
    }
    free(rtp);
    cc->vrtp = NULL;
}

/* Sends one RTP packet: size when it was taken, 0 when there is no room now and the caller should
   try again later, -1 on an error. Over TCP a packet counts as taken once it is queued. */
static int rtp_tx_data(struct rtp_connection *c, const uint8_t *data, int size)
{
    if (c->is_over_tcp) {
        /* The interleaved header: a dollar sign, the channel and the length with its high byte
           first. 1456 bytes become 0x05 and 0xB0. */
        uint8_t hdr[4] = {'$', (uint8_t)c->tcp_interleaved[0], (uint8_t)(size >> 8), (uint8_t)size};
        struct iovec iov[2] = {{hdr, sizeof hdr}, {(void *)data, (size_t)size}};
        int ret = rtsp_client_output(c->cc, iov, 2, RTSP_OUTBUF_RTP_LIMIT);
        if (ret < 0) {
            warn("rtp over tcp send %d bytes to %s failed: %s\n", size, inet_ntoa(c->peer_addr), strerror(errno));
            return -1;
        }
        return ret ? size : 0;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr = c->peer_addr;
    to.sin_port = htons(c->udp_peerport[0]);
    ssize_t n = sendto(c->udp_sockfd[0], data, (size_t)size, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to);
    if (n < 0) {
        if (is_transient(errno))
            return 0;
        warn("rtp over udp send %d bytes to %s failed: %s\n", size, inet_ntoa(c->peer_addr), strerror(errno));
        return -1;
    }
    /* UDP output does not pass through rtsp_client_output(), so progress is noted here; without it
       rtsp_client_expired() could take a backlog that does move for a stalled one. */
    c->cc->out_moved = 1;
    return (int)n;
}

/* Writes the high byte first by shifting, which does not depend on the host's byte order or on the
   alignment of p. */
static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* Sends a sender report when none has gone out yet or five seconds of frame time have passed since
   the last. It ties one moment on the RTP clock to NTP time, which lets a receiver place the
   stream in real time. Gives 0 when nothing was sent. */
static int rtcp_try_tx_sr(struct rtp_connection *c, int64_t ntp_offset, uint64_t ts, uint32_t sample_rate)
{
    if (c->rtcp_last_ts && ts < c->rtcp_last_ts + RTCP_SR_INTERVAL_US)
        return 0;
    uint64_t ntp = (uint64_t)(ntp_offset + (int64_t)ts);
    uint32_t ntp_sec = (uint32_t)(ntp / 1000000ULL);
    /* The part of a second as a 32-bit binary fraction: 500000 us give 0x80000000. The shifted
       value stays below 2^52, so 64 bits hold it. */
    uint32_t ntp_frac = (uint32_t)(((ntp % 1000000ULL) << 32) / 1000000ULL);
    /* The same moment on the RTP clock: 33333 us at 90000 Hz give 2999. The cast lets the value
       wrap at 32 bits, as RTP timestamps do. */
    uint32_t rtp_ts = (uint32_t)(ts * sample_rate / 1000000ULL);
    uint8_t pkt[4 + RTCP_SR_SIZE];
    /* The report is built behind four spare bytes, so TCP can put its interleaved header in front
       while UDP sends from sr. */
    uint8_t *sr = pkt + 4;
    /* Version 2 with no report blocks, packet type 200 for a sender report, and a length of 6,
       which is the 28 bytes in 32-bit words less one. */
    sr[0] = 0x80;
    sr[1] = 200;
    sr[2] = 0;
    sr[3] = 6;
    put_be32(sr + 4, c->ssrc);
    put_be32(sr + 8, ntp_sec);
    put_be32(sr + 12, ntp_frac);
    put_be32(sr + 16, rtp_ts);
    put_be32(sr + 20, c->rtcp_packet_count);
    put_be32(sr + 24, c->rtcp_octet_count);
    if (c->is_over_tcp) {
        pkt[0] = '$';
        pkt[1] = (uint8_t)c->tcp_interleaved[1];
        pkt[2] = 0;
        pkt[3] = RTCP_SR_SIZE;
        struct iovec iov = {pkt, sizeof pkt};
        /* The report may use the reserve that RTP leaves, so it still gets through when packets
           are being held back. */
        int ret = rtsp_client_output(c->cc, &iov, 1, RTSP_OUTBUF_SIZE);
        if (ret < 0) {
            warn("rtcp over tcp send frame to %s failed: %s\n", inet_ntoa(c->peer_addr), strerror(errno));
            return -1;
        }
        if (ret == 0)
            return 0;
    } else {
        struct sockaddr_in to;
        memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_addr = c->peer_addr;
        to.sin_port = htons(c->udp_peerport[1]);
        if (sendto(c->udp_sockfd[1], sr, RTCP_SR_SIZE, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr *)&to, sizeof to) < 0) {
            if (is_transient(errno))
                return 0;
            warn("rtcp over udp send %d bytes to %s failed: %s\n", RTCP_SR_SIZE, inet_ntoa(c->peer_addr), strerror(errno));
            return -1;
        }
    }
    /* Set only once the report was handed over; one that found no room is due again with the next
       frame. */
    c->rtcp_last_ts = ts;
    return RTCP_SR_SIZE;
}

/* Reads one datagram from the RTP or RTCP socket. Its content is not used: reading empties the
   socket and shows which port the peer sends from. */
static int rtsp_recv_over_udp(struct rtsp_client_connection *cc, int which)
{
    struct rtp_connection *c = cc->vrtp;
    const char *name = which ? "rtcp" : "rtp";
    uint8_t buf[128];
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(c->udp_sockfd[which], buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr *)&from, &fl);
    if (n < 0) {
        if (is_transient(errno))
            return 0;
        warn("%s over udp recv failed: %s\n", name, strerror(errno));
        return -1;
    }
    uint16_t port = ntohs(from.sin_port);
    /* A NAT on the way can change the port the client named in SETUP. Output follows the port that
       is seen, provided the datagram comes from the client's own address. */
    if (from.sin_addr.s_addr == c->peer_addr.s_addr && port != c->udp_peerport[which]) {
        info("%s over udp peer %s port change %u to %u\n", name, inet_ntoa(c->peer_addr), c->udp_peerport[which], port);
        c->udp_peerport[which] = port;
    }
    return (int)n;
}

static int rtsp_recv_rtp_over_udp(struct rtsp_client_connection *cc)
{
    return rtsp_recv_over_udp(cc, 0);
}

static int rtsp_recv_rtcp_over_udp(struct rtsp_client_connection *cc)
{
    return rtsp_recv_over_udp(cc, 1);
}

/* Sends this client what the ring holds from its position on, until it has caught up or a packet
   is not taken. Gives the number of slots passed. Both rtsp_tx_video() and rtsp_do_event() call
   it, the latter to resume after a full socket. */
static int rtsp_tx_video_packets(struct rtsp_client_connection *cc)
{
    struct stream_queue *q = cc->session->vstreamq;
    struct rtp_connection *c = cc->vrtp;
    int count = 0;
    while (streamq_in_use(q, c->streamq_index) == 1) {
        char *data;
        int *len;
        streamq_slot(q, c->streamq_index, &data, &len);
        if (*len > 0) {
            /* The slot is shared by all clients of the session, so each writes its own SSRC into
               the RTP header just before sending. This works because the send or the output buffer
               copies the packet before the next client's turn. */
            put_be32((uint8_t *)data + 8, c->ssrc);
            /* The position is not moved on, so the same packet is tried again in a later round. */
            if (rtp_tx_data(c, (const uint8_t *)data, *len) != *len)
                break;
            c->rtcp_packet_count++;
            /* Sender reports count payload bytes, without the RTP header. */
            c->rtcp_octet_count += (uint32_t)(*len - RTP_HEADER_SIZE);
        }
        c->streamq_index = streamq_next_index(q, c->streamq_index);
        count++;
    }
    return count;
}

/* Takes one encoded frame with its time in microseconds. It reserves ring slots, encodes straight
   into them, commits them only when the whole frame fitted, and then sends to the playing clients.
   Gives len, also when the frame held no NAL unit, or -1 when the arguments were refused, encoding
   failed or the frame was too large. */
int rtsp_tx_video(rtsp_session_handle s, const uint8_t *frame, int len, uint64_t ts)
{
    uint8_t *pkts[RTP_MAX_PKTS_PER_FRAME + 1];
    int sizes[RTP_MAX_PKTS_PER_FRAME + 1];
    int slots[RTP_MAX_PKTS_PER_FRAME];
    struct list_head *pos;

    if (!s || !frame || len <= 0 || !s->vcodec_id || !s->vstreamq)
        return -1;
    struct stream_queue *q = s->vstreamq;

    int idx = streamq_tail_index(q);
    for (int i = 0; i < RTP_MAX_PKTS_PER_FRAME; i++) {
        char *data;
        int *plen;
        /* Makes room for the largest frame by dropping the oldest packets, whether or not slow
           clients have had them. Nothing is pushed yet, so a frame that fails below leaves no
           trace behind the tail. */
        if (streamq_next_index(q, idx) == streamq_head_index(q))
            streamq_pop(q);
        streamq_slot(q, idx, &data, &plen);
        pkts[i] = (uint8_t *)data;
        sizes[i] = q->size;
        slots[i] = idx;
        idx = streamq_next_index(q, idx);
    }
    /* The encoders get pkts + used without a count; the empty last entry marks the end of the
       slots. */
    pkts[RTP_MAX_PKTS_PER_FRAME] = NULL;
    sizes[RTP_MAX_PKTS_PER_FRAME] = 0;

    for (pos = s->clients.next; pos != &s->clients; pos = pos->next) {
        struct rtsp_client_connection *cc = list_entry(pos, struct rtsp_client_connection, session_link);
        if (cc->state != RTSP_CC_STATE_PLAYING || !cc->vrtp)
            continue;
        /* A position that is neither in use nor at the tail belongs to a slot that was just
           dropped. The client jumps to the oldest packet left. This has to happen before the
           pushes below, which could bring its old position back into use with other data. */
        if (!streamq_in_use(q, cc->vrtp->streamq_index) && cc->vrtp->streamq_index != streamq_tail_index(q)) {
            cc->vrtp->streamq_index = streamq_head_index(q);
            warn("client %s will lost video packet\n", inet_ntoa(cc->peer_addr));
        }
    }

    if (s->vcodec_id == RTSP_CODEC_ID_VIDEO_H264) {
        /* Without data from rtsp_set_video(), the parameter sets for the SDP are looked for in
           each frame until all of them are known. */
        if ((!s->vcodec_data.h264.sps_len || !s->vcodec_data.h264.pps_len) &&
            rtsp_codec_data_parse_from_frame_h264(frame, len, &s->vcodec_data.h264) == 0)
            warn("rtsp_codec_data_parse_from_frame_h264 failed\n");
    } else {
        if ((!s->vcodec_data.h265.vps_len || !s->vcodec_data.h265.sps_len || !s->vcodec_data.h265.pps_len) &&
            rtsp_codec_data_parse_from_frame_h265(frame, len, &s->vcodec_data.h265) == 0)
            warn("rtsp_codec_data_parse_from_frame_h265 failed\n");
    }

    /* Packets that are never committed must not leave a gap in the sequence. */
    uint16_t seq0 = s->vrtpe.seq;
    const uint8_t *p = frame;
    const uint8_t *end = frame + len;
    int used = 0;
    /* Encodes one NAL unit after another; used counts the slots filled so far and p stands behind
       the last unit taken. */
    while (p < end && used < RTP_MAX_PKTS_PER_FRAME) {
        int nal_len = 0;
        const uint8_t *nal = rtsp_find_nal_unit(p, (int)(end - p), &nal_len);
        if (!nal) {
            warn("not found nal header\n");
            p = end;
            break;
        }
        int ret;
        if (s->vcodec_id == RTSP_CODEC_ID_VIDEO_H264) {
            ret = rtp_enc_h264(&s->vrtpe, nal, nal_len, ts, pkts + used, sizes + used);
            if (ret < 1)
                err("rtp_enc_h264 ret = %d\n", ret);
        } else {
            ret = rtp_enc_h265(&s->vrtpe, nal, nal_len, ts, pkts + used, sizes + used);
            if (ret < 1)
                err("rtp_enc_h265 ret = %d\n", ret);
        }
        if (ret < 1) {
            s->vrtpe.seq = seq0;
            return -1;
        }
        used += ret;
        p = nal + nal_len;
    }
    /* A cut access unit would only corrupt the picture at every client. */
    if (used == 0 || (used == RTP_MAX_PKTS_PER_FRAME && (p < end || !(pkts[used - 1][1] & 0x80)))) {
        /* A frame that fills exactly 600 slots passes when its NAL units are used up and the last
           packet carries the marker bit. Without the marker, the encoder stopped inside a unit for
           want of slots. */
        if (used)
            err("frame of %d bytes needs more than %d rtp packets, dropped\n", len, RTP_MAX_PKTS_PER_FRAME);
        s->vrtpe.seq = seq0;
        return used ? -1 : len;
    }

    /* The marker closes the access unit, not each NAL unit of it. */
    for (int i = 0; i < used - 1; i++)
        pkts[i][1] &= 0x7F;
    /* The slots were reserved from the tail on and are pushed in that order, so each push commits
       the slot whose length was just set. */
    for (int i = 0; i < used; i++) {
        char *data;
        int *plen;
        streamq_slot(q, slots[i], &data, &plen);
        *plen = sizes[i];
        streamq_push(q);
    }

    /* Nothing in this walk deletes a client. A connection with a broken socket stays linked until
       rtsp_do_event() deals with it, so pos stays valid. */
    for (pos = s->clients.next; pos != &s->clients; pos = pos->next) {
        struct rtsp_client_connection *cc = list_entry(pos, struct rtsp_client_connection, session_link);
        if (cc->state != RTSP_CC_STATE_PLAYING || !cc->vrtp)
            continue;
        rtcp_try_tx_sr(cc->vrtp, s->video_ntptime_of_zero_ts, ts, s->vrtpe.sample_rate);
        rtsp_tx_video_packets(cc);
    }
    return len;
}

/* ---- clients -------------------------------------------------------------------- */

static void rtsp_set_client_socket(int fd)
{
    int on = 1;
    int sndbuf = 0x80000;
    /* A peer that vanishes without a word is noticed after 60 s of silence and 5 probes 3 s apart,
       about 75 s in all. */
    int idle = 60;
    int intvl = 3;
    int cnt = 5;
    unsigned int user_timeout = RTSP_USER_TIMEOUT_MS;
    /* Linger with zero time makes close() drop unsent data and reset the connection at once, so
       closing does not wait for a peer that stopped reading. */
    struct linger lg = {1, 0};
    set_nonblock(fd);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf) < 0)
        warn("setsockopt SO_SNDBUF failed: %s\n", strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
        warn("setsockopt SO_KEEPALIVE failed: %s\n", strerror(errno));
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) < 0)
        warn("setsockopt TCP_KEEPIDLE failed: %s\n", strerror(errno));
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) < 0)
        warn("setsockopt TCP_KEEPINTVL failed: %s\n", strerror(errno));
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) < 0)
        warn("setsockopt TCP_KEEPCNT failed: %s\n", strerror(errno));
    /* keep-alive never fires while data is queued: this bounds unacknowledged output */
    if (setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout) < 0)
        warn("setsockopt TCP_USER_TIMEOUT failed: %s\n", strerror(errno));
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
        warn("setsockopt SO_LINGER failed: %s\n", strerror(errno));
}

/* The connection to give up for a new one when the server is full: the one that is not
 * playing and has been quiet longest. None when every client plays. */
static struct rtsp_client_connection *rtsp_quietest_idle_client(struct rtsp_server *srv)
{
    struct rtsp_client_connection *found = NULL;
    struct list_head *pos;
    for (pos = srv->clients.next; pos != &srv->clients; pos = pos->next) {
        struct rtsp_client_connection *cc = list_entry(pos, struct rtsp_client_connection, srv_link);
        /* A connection from this round has had no chance to send a request yet, so it is not given
           up for the next one in the queue. */
        if (cc->state == RTSP_CC_STATE_PLAYING || cc->fresh)
            continue;
        if (!found || cc->last_request_us < found->last_request_us)
            found = cc;
    }
    return found;
}

/* 1 when a connection was taken (kept or refused), 0 when none is waiting, -1 on error. */
static int rtsp_new_client_connection(struct rtsp_server *srv, uint64_t now)
{
    struct sockaddr_in in;
    socklen_t inlen = sizeof in;
    int fd = accept(srv->sockfd, (struct sockaddr *)&in, &inlen);
    if (fd < 0) {
        /* ECONNABORTED means that the peer left before it was accepted, which is no fault of the
           listening socket. */
        if (is_transient(errno) || errno == ECONNABORTED)
            return 0;
        err("accept failed : %s\n", strerror(errno));
        return -1;
    }
    if (srv->nclients >= RTSP_MAX_CLIENTS) {
        struct rtsp_client_connection *idle = rtsp_quietest_idle_client(srv);
        if (!idle) {
            /* the zero linger makes this a reset: the peer knows at once */
            struct linger lg = {1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            warn("refuse rtsp client %s:%u: %d clients playing\n", inet_ntoa(in.sin_addr), ntohs(in.sin_port), srv->nclients);
            close(fd);
            return 1;
        }
        warn("%d rtsp clients: drop idle client %s for a new one\n", srv->nclients, inet_ntoa(idle->peer_addr));
        /* Deleting here is possible because rtsp_do_event() accepts before it starts its walk over
           the clients; no saved list position can point to this one. */
        rtsp_del_client_connection(idle);
    }
    /* select cannot watch it: refuse rather than corrupt the descriptor sets */
    if (fd >= FD_SETSIZE) {
        err("refuse rtsp client %s:%u: descriptor %d beyond %d\n", inet_ntoa(in.sin_addr), ntohs(in.sin_port), fd, FD_SETSIZE);
        close(fd);
        return 1;
    }
    rtsp_set_client_socket(fd);
    info("new rtsp client %s:%u comming\n", inet_ntoa(in.sin_addr), ntohs(in.sin_port));
    /* Zeroed memory gives the start values the rest relies on: no output buffer, no RTP
       connection, no session and no requests. */
    struct rtsp_client_connection *cc = calloc(1, sizeof *cc);
    if (!cc) {
        err("alloc memory for rtsp_session failed\n");
        close(fd);
        return -1;
    }
    cc->state = RTSP_CC_STATE_INIT;
    cc->sockfd = fd;
    cc->peer_addr = in.sin_addr;
    cc->srv = srv;
    cc->last_request_us = cc->out_moved_us = now;
    /* Cleared by rtsp_drop_expired_clients() at the start of the next round. */
    cc->fresh = 1;
    /* The link must point to itself, because the client can be deleted before it ever joins a
       session. */
    list_init(&cc->session_link);
    list_add_tail(&cc->srv_link, &srv->clients);
    srv->nclients++;
    return 1;
}

/* Unlinks the client from both lists, closes its sockets and frees it. cc is gone afterwards, so a
   caller has to leave it alone and must have saved the next list position before the call. */
static void rtsp_del_client_connection(struct rtsp_client_connection *cc)
{
    info("delete client %d from %s\n", cc->sockfd, inet_ntoa(cc->peer_addr));
    list_del(&cc->session_link);
    cc->session = NULL;
    rtsp_del_rtp_connection(cc);
    close(cc->sockfd);
    list_del(&cc->srv_link);
    cc->srv->nclients--;
    free(cc->outbuf);
    free(cc);
}

/* 0 nothing complete yet, -1 close the connection, else the bytes taken. */
static int rtsp_recv_msg(struct rtsp_client_connection *cc, rtsp_msg_s *msg, int do_recv)
{
    /* Receives at most once per call, and only what still fits before the NUL. With do_recv 0 it
       looks only at bytes that are already held. */
    if (do_recv && cc->reqlen < RTSP_REQBUF_SIZE - 1) {
        ssize_t n = recv(cc->sockfd, cc->reqbuf + cc->reqlen, (size_t)(RTSP_REQBUF_SIZE - 1 - cc->reqlen), MSG_DONTWAIT);
        if (n == 0) {
            dbg("peer closed\n");
            return -1;
        }
        if (n < 0) {
            if (!is_transient(errno)) {
                err("recv data failed: %s\n", strerror(errno));
                return -1;
            }
            n = 0;
        }
        /* The clock for an unfinished request starts with its first byte. Later bytes do not
           restart it, so sending them one at a time does not buy more time. */
        if (cc->reqlen == 0 && n > 0)
            cc->partial_since_us = rtsp_clock_us();
        cc->reqlen += (int)n;
    }
    cc->reqbuf[cc->reqlen] = '\0';
    if (cc->reqlen == 0)
        return 0;
    /* The length of an interleaved frame stands in bytes 2 and 3, so one that cannot fit the
       buffer is refused at once rather than after filling it. */
    if (cc->reqbuf[0] == '$' && cc->reqlen >= 4) {
        int flen = (((uint8_t)cc->reqbuf[2] << 8) | (uint8_t)cc->reqbuf[3]) + 4;
        if (flen > RTSP_REQBUF_SIZE - 1) {
            err("interleaved frame of %d bytes exceeds %d\n", flen, RTSP_REQBUF_SIZE - 1);
            return -1;
        }
    }
    int ret = rtsp_msg_parse_from_array(msg, cc->reqbuf, cc->reqlen);
    if (ret < 0) {
        err("Invalid frame\n");
        return -1;
    }
    if (ret == 0) {
        /* The buffer is full and still holds no complete message, so no further byte could be read
           to finish it. */
        if (cc->reqlen >= RTSP_REQBUF_SIZE - 1) {
            err("%d bytes without a complete message\n", cc->reqlen);
            return -1;
        }
        return 0;
    }
    /* A client may send several requests at once; what follows the first moves to the front for
       the next call. */
    memmove(cc->reqbuf, cc->reqbuf + ret, (size_t)(cc->reqlen - ret));
    cc->reqlen -= ret;
    cc->reqbuf[cc->reqlen] = '\0';
    /* The rest that stays in the buffer counts as a request beginning now, with the full time to
       complete. */
    cc->last_request_us = cc->partial_since_us = rtsp_clock_us();
    cc->requests++;
    return ret;
}

/* Builds the response and hands it over as one unit. No room counts as a failure here, since a
   response, unlike an RTP packet, is not kept elsewhere for another try. */
static int rtsp_send_msg(struct rtsp_client_connection *cc, rtsp_msg_s *msg)
{
    char buf[RTSP_REQBUF_SIZE];
    memset(buf, 0, sizeof buf);
    int len = rtsp_msg_build_to_array(msg, buf, sizeof buf);
    if (len < 0) {
        err("rtsp_msg_build_to_array failed\n");
        return -1;
    }
    struct iovec iov = {buf, (size_t)len};
    int ret = rtsp_client_output(cc, &iov, 1, RTSP_OUTBUF_SIZE);
    if (ret <= 0) {
        err("rtsp response send failed: %s\n", ret < 0 ? strerror(errno) : "output full");
        return -1;
    }
    return len;
}

static int rtsp_handle_OPTIONS(struct rtsp_client_connection *cc, const rtsp_msg_s *req, rtsp_msg_s *res)
{
    (void)cc;
    (void)req;
    dbg("\n");
    /* One bit per method, at the position of its enum value. */
    uint32_t pub = 0;
    pub |= 1u << RTSP_MSG_METHOD_OPTIONS;
    pub |= 1u << RTSP_MSG_METHOD_DESCRIBE;
    pub |= 1u << RTSP_MSG_METHOD_SETUP;
    pub |= 1u << RTSP_MSG_METHOD_PLAY;
    pub |= 1u << RTSP_MSG_METHOD_PAUSE;
    pub |= 1u << RTSP_MSG_METHOD_TEARDOWN;
    rtsp_msg_set_public(res, pub);
    return 0;
}

/* Writes the session description into sdp and gives its length, or -1 when it does not fit. A
   session without video gets only the general lines. */
static int rtsp_build_sdp(struct rtsp_session *s, char *sdp, int maxlen, const char *base)
{
    int pos = snprintf(sdp, (size_t)maxlen,
                       "v=0\r\n"
                       "o=- 0 0 IN IP4 0.0.0.0\r\n"
                       "s=framepump\r\n"
                       "t=0 0\r\n"
                       "a=control:%s\r\n"
                       "a=range:npt=0-\r\n",
                       base[0] ? base : "*");
    /* snprintf gives the length the full text would have had, so a value of maxlen or more means
       it was cut. */
    if (pos < 0 || pos >= maxlen)
        return -1;
    if (s->vcodec_id) {
        int n;
        if (s->vcodec_id == RTSP_CODEC_ID_VIDEO_H264)
            n = rtsp_sdp_video_h264(VRTP_PT_ID, VRTSP_SAMPLE_RATE, &s->vcodec_data.h264, sdp + pos, maxlen - pos);
        else
            n = rtsp_sdp_video_h265(VRTP_PT_ID, VRTSP_SAMPLE_RATE, &s->vcodec_data.h265, sdp + pos, maxlen - pos);
        if (n < 0)
            return -1;
        pos += n;
        /* The track's address is absolute when the base is known, else relative. Its last part
           must stay "track1", which is the name SETUP and TEARDOWN compare with. */
        if (base[0])
            n = snprintf(sdp + pos, (size_t)(maxlen - pos), "a=control:%s/%s\r\n", base, "track1");
        else
            n = snprintf(sdp + pos, (size_t)(maxlen - pos), "a=control:%s\r\n", "track1");
        if (n < 0 || n >= maxlen - pos)
            return -1;
        pos += n;
    }
    return pos;
}

/* Answers with the SDP, whose addresses repeat the host and port the client used in its request.
   cc->session is set here, because rtsp_process_request() binds a session before it calls this. A
   return of -1 means that no response is sent. */
static int rtsp_handle_DESCRIBE(struct rtsp_client_connection *cc, const rtsp_msg_s *req, rtsp_msg_s *res)
{
    char sdp[1024];
    char base[160];
    uint32_t accept = 0;
    dbg("\n");
    if (rtsp_msg_get_accept(req, &accept) < 0 || !(accept & (1u << RTSP_MSG_CONTENT_TYPE_SDP))) {
        rtsp_msg_set_response(res, 406);
        warn("client not support accept SDP\n");
        return 0;
    }
    const rtsp_msg_uri_s *u = &req->hdrs.request.uri;
    int n = snprintf(base, sizeof base, "%s%s", u->scheme == RTSP_MSG_URI_SCHEME_RTSPU ? "rtspu://" : "rtsp://", u->ipaddr);
    if (u->port)
        n += snprintf(base + n, sizeof base - (size_t)n, ":%u", u->port);
    snprintf(base + n, sizeof base - (size_t)n, "%s", cc->session->path);
    int len = rtsp_build_sdp(cc->session, sdp, sizeof sdp, base);
    if (len < 0)
        return -1;
    rtsp_msg_set_content_type(res, RTSP_MSG_CONTENT_TYPE_SDP);
    rtsp_msg_set_content_length(res, len);
    /* sdp lies on this function's stack and the response is sent after the return, so the body
       needs a copy. */
    res->body = rtsp_mem_dup(sdp, len);
    return res->body ? 0 : -1;
}

/* Checks transport and track, then makes the RTP connection. Refusals set a status and return 0,
   so the client gets an answer and keeps its connection. */
static int rtsp_handle_SETUP(struct rtsp_client_connection *cc, const rtsp_msg_s *req, rtsp_msg_s *res)
{
    struct rtsp_session *s = cc->session;
    const rtsp_msg_transport_s *t = req->transport;
    char track[64];
    dbg("\n");
    if (!t) {
        rtsp_msg_set_response(res, 461);
        warn("rtsp no transport err\n");
        return 0;
    }
    int istcp = t->type == RTSP_MSG_TRANSPORT_RTP_AVP_TCP;
    if (istcp && !(t->flags & RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED)) {
        rtsp_msg_set_response(res, 461);
        warn("rtsp no interleaved err\n");
        return 0;
    }
    if (!istcp && !(t->flags & RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT)) {
        rtsp_msg_set_response(res, 461);
        warn("rtsp no client_port err\n");
        return 0;
    }
    /* 56 characters of path, the 7 of "/track1" and the NUL fill the 64 bytes exactly. */
    snprintf(track, sizeof track, "%.56s/%s", s->path, "track1");
    if (!rtsp_path_match(track, req->hdrs.request.uri.abspath) || !s->vcodec_id) {
        rtsp_msg_set_response(res, 461);
        warn("rtsp urlpath:%s err\n", req->hdrs.request.uri.abspath);
        return 0;
    }
    /* A repeated SETUP replaces the transport; the old sockets are closed before new ones are
       opened. */
    rtsp_del_rtp_connection(cc);
    if (rtsp_new_rtp_connection(cc, istcp, t->client_port, t->interleaved) < 0) {
        rtsp_msg_set_response(res, 500);
        return 0;
    }
    if (istcp)
        rtsp_msg_set_transport_tcp(res, cc->vrtp->ssrc, t->interleaved);
    else
        rtsp_msg_set_transport_udp(res, cc->vrtp->ssrc, t->client_port, cc->vrtp->udp_localport[0]);
    /* The new connection starts with position 0. A client that is already playing sends no further
       PLAY that would set it, so it goes to the tail here. */
    if (cc->state == RTSP_CC_STATE_PLAYING)
        cc->vrtp->streamq_index = streamq_tail_index(s->vstreamq);
    /* The session id is given out with the first SETUP. Later ones keep it, and
       rtsp_process_request() has already put it into their response. */
    if (cc->state == RTSP_CC_STATE_INIT) {
        cc->state = RTSP_CC_STATE_READY;
        cc->session_id = rtsp_msg_next_session_id();
        rtsp_msg_set_session(res, cc->session_id);
    }
    return 0;
}

/* PLAY and PAUSE mean nothing before SETUP: answer 455 and keep the connection. */
static int rtsp_refuse_before_setup(const struct rtsp_client_connection *cc, rtsp_msg_s *res)
{
    if (cc->state != RTSP_CC_STATE_INIT)
        return 0;
    rtsp_msg_set_response(res, 455);
    warn("rtsp status err\n");
    return 1;
}

/* Starts at the ring's tail, so the client gets frames from now on and not what was queued before.
   A PLAY while playing changes nothing. */
static int rtsp_handle_PLAY(struct rtsp_client_connection *cc, const rtsp_msg_s *req, rtsp_msg_s *res)
{
    (void)req;
    dbg("\n");
    if (rtsp_refuse_before_setup(cc, res))
        return 0;
    if (cc->state == RTSP_CC_STATE_READY) {
        if (cc->vrtp)
            cc->vrtp->streamq_index = streamq_tail_index(cc->session->vstreamq);
        cc->state = RTSP_CC_STATE_PLAYING;
    }
    return 0;
}

/* Keeps the RTP connection and the session id. A later PLAY starts at the tail again, so the
   frames of the pause are left out. */
static int rtsp_handle_PAUSE(struct rtsp_client_connection *cc, const rtsp_msg_s *req, rtsp_msg_s *res)
{
    (void)req;
    dbg("\n");
    if (rtsp_refuse_before_setup(cc, res))
        return 0;
    if (cc->state == RTSP_CC_STATE_PLAYING)
        cc->state = RTSP_CC_STATE_READY;
    return 0;
}

/* Ends the RTP connection when the address names track1 or the session as a whole; one that names
   track2, which has no connection here, leaves it alone. Back in INIT the client may send SETUP
   again on the same socket, without a Session header. */
static int rtsp_handle_TEARDOWN(struct rtsp_client_connection *cc, const rtsp_msg_s *req, rtsp_msg_s *res)
{
    (void)res;
    char track1[64];
    char track2[64];
    const char *path = req->hdrs.request.uri.abspath;
    dbg("\n");
    snprintf(track1, sizeof track1, "%.56s/%s", cc->session->path, "track1");
    snprintf(track2, sizeof track2, "%.56s/%s", cc->session->path, "track2");
    int m1 = rtsp_path_match(track1, path);
    if (m1 || !rtsp_path_match(track2, path))
        rtsp_del_rtp_connection(cc);
    if (!cc->vrtp)
        cc->state = RTSP_CC_STATE_INIT;
    return 0;
}

/* Runs the checks in order: CSeq, Session header, path, content type, then the method. The first
   that fails sets its status and returns 0, so the answer is still sent; only a handler's -1
   suppresses it. */
static int rtsp_process_request(struct rtsp_client_connection *cc, const rtsp_msg_s *req, rtsp_msg_s *res)
{
    uint32_t cseq = 0;
    uint32_t session = 0;
    const char *path = req->hdrs.request.uri.abspath;
    rtsp_msg_method_e method = req->hdrs.request.method;

    /* Success is the default, and a check or handler that refuses overwrites the status. */
    rtsp_msg_set_response(res, 200);
    rtsp_msg_set_date(res, NULL);
    rtsp_msg_set_server(res, "framepump");

    if (rtsp_msg_get_cseq(req, &cseq) < 0) {
        rtsp_msg_set_response(res, 400);
        warn("No CSeq field\n");
        return 0;
    }
    rtsp_msg_set_cseq(res, cseq);

    /* From SETUP until TEARDOWN a request must carry the id that SETUP gave out. */
    if (cc->state != RTSP_CC_STATE_INIT) {
        if (rtsp_msg_get_session(req, &session) < 0 || session != cc->session_id) {
            rtsp_msg_set_response(res, 454);
            warn("Invalid Session field\n");
            return 0;
        }
        rtsp_msg_set_session(res, cc->session_id);
    }

    /* "OPTIONS *" asks about the server, not a session */
    int whole_server = method == RTSP_MSG_METHOD_OPTIONS && req->hdrs.request.uri.scheme == RTSP_MSG_URI_SCHEME_BUTT;
    if (cc->session && !whole_server) {
        /* The session's path may be a parent of the requested one, so "/usb/0/track1" belongs to
           "/usb/0". A connection stays with the session it was first bound to. */
        if (!rtsp_path_match(cc->session->path, path)) {
            rtsp_msg_set_response(res, 451);
            warn("path is not matched %s (old:%s)\n", path, cc->session->path);
            return 0;
        }
    } else if (!cc->session && method != RTSP_MSG_METHOD_OPTIONS) {
        struct list_head *pos;
        struct rtsp_session *found = NULL;
        for (pos = cc->srv->sessions.next; pos != &cc->srv->sessions; pos = pos->next) {
            struct rtsp_session *s = list_entry(pos, struct rtsp_session, link);
            if (rtsp_path_match(s->path, path)) {
                found = s;
                break;
            }
        }
        if (!found) {
            rtsp_msg_set_response(res, 454);
            warn("Not found session path: %s\n", path);
            return 0;
        }
        /* From here on the client is deleted together with the session, through session_link. */
        cc->session = found;
        list_add_tail(&cc->session_link, &found->clients);
    }

    if (req->content_type && *req->content_type == RTSP_MSG_CONTENT_TYPE_BUTT) {
        rtsp_msg_set_response(res, 415);
        warn("unsupported Content-Type\n");
        return 0;
    }

    switch (method) {
    case RTSP_MSG_METHOD_OPTIONS:
        return rtsp_handle_OPTIONS(cc, req, res);
    case RTSP_MSG_METHOD_DESCRIBE:
        return rtsp_handle_DESCRIBE(cc, req, res);
    case RTSP_MSG_METHOD_SETUP:
        return rtsp_handle_SETUP(cc, req, res);
    case RTSP_MSG_METHOD_PLAY:
        return rtsp_handle_PLAY(cc, req, res);
    case RTSP_MSG_METHOD_PAUSE:
        return rtsp_handle_PAUSE(cc, req, res);
    case RTSP_MSG_METHOD_TEARDOWN:
        return rtsp_handle_TEARDOWN(cc, req, res);
    default:
        rtsp_msg_set_response(res, 501);
        return 0;
    }
}

/* Handles every complete message held; -1 when the connection is gone. */
static int rtsp_handle_client_input(struct rtsp_client_connection *cc)
{
    /* Only the first pass reads from the socket; the others work through what is already held. A
       client that keeps sending therefore cannot hold the round for itself. */
    for (int do_recv = 1;; do_recv = 0) {
        rtsp_msg_s req;
        rtsp_msg_s res;
        rtsp_msg_init(&req);
        rtsp_msg_init(&res);
        int ret = rtsp_recv_msg(cc, &req, do_recv);
        if (ret == 0)
            return 0;
        if (ret < 0) {
            rtsp_del_client_connection(cc);
            return -1;
        }
        if (req.type == RTSP_MSG_TYPE_RESPONSE) {
            err("not request frame.\n");
        } else if (req.type == RTSP_MSG_TYPE_REQUEST) {
            /* A message that is neither request nor response falls through both branches and is
               dropped. */
            if (rtsp_process_request(cc, &req, &res) < 0)
                err("request internal err\n");
            else
                rtsp_send_msg(cc, &res);
        }
        rtsp_msg_free(&req);
        rtsp_msg_free(&res);
    }
}

/* select needs the highest descriptor, so it is tracked here. Client and RTP descriptors were
   checked against FD_SETSIZE when they were made. */
static void fd_add(int fd, fd_set *set, int *maxfd)
{
    FD_SET(fd, set);
    if (fd > *maxfd)
        *maxfd = fd;
}

/* The socket that must be writable before RTP can go on. Needs cc->vrtp to be set. */
static int send_fd(const struct rtsp_client_connection *cc)
{
    return cc->vrtp->is_over_tcp ? cc->sockfd : cc->vrtp->udp_sockfd[0];
}

/* True when the ring holds packets this client has not had. A playing client has a session,
   because SETUP is refused without one. */
static int has_pending(const struct rtsp_client_connection *cc)
{
    return cc->state == RTSP_CC_STATE_PLAYING && cc->vrtp && streamq_in_use(cc->session->vstreamq, cc->vrtp->streamq_index) == 1;
}

static int has_output_waiting(const struct rtsp_client_connection *cc)
{
    return cc->outlen > cc->outoff || has_pending(cc);
}

/* Why a connection has outlived its welcome, or NULL while it may stay. */
static const char *rtsp_client_expired(struct rtsp_client_connection *cc, uint64_t now)
{
    /* The stall clock restarts when bytes moved or nothing waits, so it measures only the time in
       which waiting output stands still. */
    if (cc->out_moved || !has_output_waiting(cc))
        cc->out_moved_us = now;
    cc->out_moved = 0;
    /* The stamps were taken in earlier rounds from the same monotonic clock as now, so these
       unsigned differences do not wrap. */
    if (now - cc->out_moved_us > RTSP_STALL_TIMEOUT_US)
        return "its output has not moved";
    if (cc->reqlen > 0 && now - cc->partial_since_us > RTSP_REQUEST_TIMEOUT_US)
        return "a request did not complete";
    if (!cc->requests && now - cc->last_request_us > RTSP_REQUEST_TIMEOUT_US)
        return "no request came";
    /* A paused client has to send some request within 60 s to stay, while a playing one may be
       silent. */
    if (cc->state != RTSP_CC_STATE_PLAYING && now - cc->last_request_us > RTSP_IDLE_TIMEOUT_US)
        return "it neither plays nor asks";
    return NULL;
}

/* Runs at the start of a round. By then the connections accepted in the last one can be watched,
   so fresh is cleared here. */
static void rtsp_drop_expired_clients(struct rtsp_server *srv, uint64_t now)
{
    struct list_head *pos;
    struct list_head *n;
    /* The next position is saved first, because the client at pos may be freed. */
    for (pos = srv->clients.next, n = pos->next; pos != &srv->clients; pos = n, n = pos->next) {
        struct rtsp_client_connection *cc = list_entry(pos, struct rtsp_client_connection, srv_link);
        cc->fresh = 0;
        const char *why = rtsp_client_expired(cc, now);
        if (why) {
            warn("drop rtsp client %s: %s\n", inet_ntoa(cc->peer_addr), why);
            rtsp_del_client_connection(cc);
        }
    }
}

/* One round of the server, to be called again and again by the owner of the thread. Gives 1 when
   something was handled, 0 when nothing was ready and -1 on an error. */
int rtsp_do_event(rtsp_server_handle srv)
{
    fd_set rfds;
    fd_set wfds;
    int maxfd = -1;
    /* A zero time-out makes select return at once, so the caller's capture loop is not held up. */
    struct timeval tv = {0, 0};
    struct list_head *pos;
    struct list_head *n;

    if (!srv)
        return -1;
    uint64_t now = rtsp_clock_us();
    /* Before the sets are built, so that no closed descriptor gets into them. */
    rtsp_drop_expired_clients(srv, now);
    FD_ZERO(&rfds);
    FD_ZERO(&wfds);
    fd_add(srv->sockfd, &rfds, &maxfd);
    for (pos = srv->clients.next; pos != &srv->clients; pos = pos->next) {
        struct rtsp_client_connection *cc = list_entry(pos, struct rtsp_client_connection, srv_link);
        fd_add(cc->sockfd, &rfds, &maxfd);
        /* Watched for writing only while output waits; an idle socket is nearly always writable
           and would make every round report work. */
        if (cc->outlen > cc->outoff)
            fd_add(cc->sockfd, &wfds, &maxfd);
        if (cc->state == RTSP_CC_STATE_PLAYING && cc->vrtp && !cc->vrtp->is_over_tcp) {
            fd_add(cc->vrtp->udp_sockfd[0], &rfds, &maxfd);
            fd_add(cc->vrtp->udp_sockfd[1], &rfds, &maxfd);
        }
        if (has_pending(cc))
            fd_add(send_fd(cc), &wfds, &maxfd);
    }

    int ret = select(maxfd + 1, &rfds, &wfds, NULL, &tv);
    if (ret < 0) {
        err("select failed : %s\n", strerror(errno));
        return -1;
    }
    if (ret == 0)
        return 0;

    /* Accepting may drop an idle client, and a new connection may then get its descriptor number.
       The sets still describe the old socket, which is why the walk below passes over fresh
       clients. */
    if (FD_ISSET(srv->sockfd, &rfds)) {
        for (int i = 0; i < RTSP_ACCEPTS_PER_ROUND && rtsp_new_client_connection(srv, now) > 0; i++)
            ;
    }

    for (pos = srv->clients.next, n = pos->next; pos != &srv->clients; pos = n, n = pos->next) {
        struct rtsp_client_connection *cc = list_entry(pos, struct rtsp_client_connection, srv_link);
        int fd = cc->sockfd;
        /* a connection accepted in this round has no place in the sets yet */
        if (cc->fresh)
            continue;
        /* A negative result means that cc has been freed, so nothing below may touch it. */
        if (FD_ISSET(fd, &rfds) && rtsp_handle_client_input(cc) < 0)
            continue;
        if (FD_ISSET(fd, &wfds) && cc->outlen > cc->outoff && rtsp_client_flush(cc) < 0) {
            warn("rtsp send to %s failed: %s\n", inet_ntoa(cc->peer_addr), strerror(errno));
            rtsp_del_client_connection(cc);
            continue;
        }
        /* Tested again after the input, because a request in this round may have paused or torn
           down the stream. */
        if (cc->state != RTSP_CC_STATE_PLAYING || !cc->vrtp)
            continue;
        /* A SETUP in this round may have made a new UDP socket. One above maxfd was not watched,
           so it waits for the next round. */
        int sfd = send_fd(cc);
        if (has_pending(cc) && sfd <= maxfd && FD_ISSET(sfd, &wfds))
            rtsp_tx_video_packets(cc);
        if (!cc->vrtp->is_over_tcp) {
            if (cc->vrtp->udp_sockfd[0] <= maxfd && FD_ISSET(cc->vrtp->udp_sockfd[0], &rfds))
                rtsp_recv_rtp_over_udp(cc);
            if (cc->vrtp->udp_sockfd[1] <= maxfd && FD_ISSET(cc->vrtp->udp_sockfd[1], &rfds))
                rtsp_recv_rtcp_over_udp(cc);
        }
    }
    return 1;
}

/* ---- server and sessions -------------------------------------------------------- */

rtsp_server_handle rtsp_new_server(int port)
{
    /* A port of 0 or below selects the default, 554. */
    if (port <= 0)
        port = RTSP_DEFAULT_PORT;
    struct rtsp_server *srv = calloc(1, sizeof *srv);
    if (!srv) {
        err("alloc memory for rtsp_server failed\n");
        return NULL;
    }
    list_init(&srv->sessions);
    list_init(&srv->clients);
    srv->sockfd = socket(AF_INET, SOCK_STREAM, 0);
    if (srv->sockfd < 0) {
        err("create socket failed : %s\n", strerror(errno));
        free(srv);
        return NULL;
    }
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port);
    if (bind(srv->sockfd, (struct sockaddr *)&a, sizeof a) < 0) {
        err("bind socket to address failed : %s\n", strerror(errno));
        close(srv->sockfd);
        free(srv);
        return NULL;
    }
    if (listen(srv->sockfd, 128) < 0) {
        err("listen socket failed : %s\n", strerror(errno));
        close(srv->sockfd);
        free(srv);
        return NULL;
    }
    /* a round accepts what is waiting and must never wait for one more */
    set_nonblock(srv->sockfd);
    info("rtsp server starting on port %d\n", port);
    return srv;
}

/* Adds a path to the server, which owns the session from then on. Paths may not contain one
   another: with "/usb/0" present, both "/usb" and "/usb/0/a" are refused, since a request could
   match two sessions. */
rtsp_session_handle rtsp_new_session(rtsp_server_handle srv, const char *path)
{
    struct list_head *pos;
    if (!srv || !path || !path[0]) {
        err("param invalid\n");
        return NULL;
    }
    for (pos = srv->sessions.next; pos != &srv->sessions; pos = pos->next) {
        struct rtsp_session *s = list_entry(pos, struct rtsp_session, link);
        if (rtsp_path_match(s->path, path) || rtsp_path_match(path, s->path)) {
            err("path:%s (%s) is exist!!!\n", s->path, path);
            return NULL;
        }
    }
    struct rtsp_session *s = calloc(1, sizeof *s);
    if (!s) {
        err("alloc memory for rtsp_session failed\n");
        return NULL;
    }
    snprintf(s->path, sizeof s->path, "%s", path);
    s->srv = srv;
    list_init(&s->clients);
    list_add_tail(&s->link, &srv->sessions);
    dbg("add session path: %s\n", s->path);
    return s;
}

/* Sets the codec and the RTP state. A second call with the same codec starts the sequence and the
   parameter sets anew and keeps the ring; another codec is refused. Codec data that cannot be
   parsed is only logged, as rtsp_tx_video() can find it in the frames. */
int rtsp_set_video(rtsp_session_handle s, int codec_id, const uint8_t *codec_data, int data_len)
{
    if (!s || (s->vcodec_id && s->vcodec_id != codec_id))
        return -1;
    if (codec_id != RTSP_CODEC_ID_VIDEO_H264 && codec_id != RTSP_CODEC_ID_VIDEO_H265) {
        err("not supported codec_id %d for video\n", codec_id);
        return -1;
    }
    s->vcodec_id = codec_id;
    s->vrtpe.pt = VRTP_PT_ID;
    s->vrtpe.seq = 0;
    /* A placeholder: each client's own SSRC is written into the packet when it is sent. */
    s->vrtpe.ssrc = 0;
    s->vrtpe.sample_rate = VRTSP_SAMPLE_RATE;
    memset(&s->vcodec_data, 0, sizeof s->vcodec_data);
    if (codec_data && data_len > 0) {
        int ok = codec_id == RTSP_CODEC_ID_VIDEO_H264 ? rtsp_codec_data_parse_from_user_h264(codec_data, data_len, &s->vcodec_data.h264)
                                                      : rtsp_codec_data_parse_from_user_h265(codec_data, data_len, &s->vcodec_data.h265);
        if (!ok)
            warn("parse codec_data failed\n");
    }
    if (!s->vstreamq) {
        s->vstreamq = streamq_alloc(RTP_MAX_PKTSIZE, VRTP_MAX_NBPKTS);
        if (!s->vstreamq) {
            err("alloc memory for video rtp queue failed\n");
            /* Marks the session as one without video again, so that rtsp_tx_video() and SETUP
               refuse instead of using a missing ring. */
            s->vcodec_id = 0;
            return -1;
        }
    }
    return 0;
}

/* Both times must describe the same moment. If the media clock shows 5 s, the stored difference
   plus 5 s gives back ntp_time_us. Needs rtsp_set_video() first, else -1. */
int rtsp_set_video_ntp_offset(rtsp_session_handle s, uint64_t media_time_us, uint64_t ntp_time_us)
{
    if (!s || !s->vcodec_id)
        return -1;
    s->video_ntptime_of_zero_ts = (int64_t)(ntp_time_us - media_time_us);
    return 0;
}

void rtsp_del_session(rtsp_session_handle s)
{
    if (!s)
        return;
    /* The clients go before the ring, because their positions refer to it. Each deletion unlinks
       the first entry, so the loop ends with an empty list. */
    while (s->clients.next != &s->clients)
        rtsp_del_client_connection(list_entry(s->clients.next, struct rtsp_client_connection, session_link));
    dbg("del session path: %s\n", s->path);
    streamq_free(s->vstreamq);
    list_del(&s->link);
    free(s);
}

/* Deletes the clients first, including those that never joined a session, then the sessions with
   their rings and last the listening socket. Session handles of this server are invalid
   afterwards. */
void rtsp_close_server(rtsp_server_handle srv)
{
    if (!srv)
        return;
    while (srv->clients.next != &srv->clients)
        rtsp_del_client_connection(list_entry(srv->clients.next, struct rtsp_client_connection, srv_link));
    while (srv->sessions.next != &srv->sessions)
        rtsp_del_session(list_entry(srv->sessions.next, struct rtsp_session, link));
    close(srv->sockfd);
    free(srv);
}
