/* RTSP/1.0 messages: requests, responses and interleaved binary frames, parsed from
 * and built into byte arrays through constant tables. */
#ifndef RTSP_MSG_H
#define RTSP_MSG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest message a connection can hold; longer ones are refused. */
#define RTSP_MSG_MAX_FRAME_SIZE 1023

/* Selects the valid member of the hdrs union in rtsp_msg_s. */
typedef enum { RTSP_MSG_TYPE_REQUEST = 0, RTSP_MSG_TYPE_RESPONSE, RTSP_MSG_TYPE_INTERLEAVED, RTSP_MSG_TYPE_BUTT } rtsp_msg_type_e;

/* The order matters, because a value also serves as a bit number in the Public mask: DESCRIBE is 1
   and so sets 1u << 1 = 0x02. */
typedef enum {
    RTSP_MSG_METHOD_OPTIONS = 0,
    RTSP_MSG_METHOD_DESCRIBE,
    RTSP_MSG_METHOD_SETUP,
    RTSP_MSG_METHOD_PLAY,
    RTSP_MSG_METHOD_RECORD,
    RTSP_MSG_METHOD_PAUSE,
    RTSP_MSG_METHOD_TEARDOWN,
    RTSP_MSG_METHOD_ANNOUNCE,
    RTSP_MSG_METHOD_SET_PARAMETER,
    RTSP_MSG_METHOD_GET_PARAMETER,
    RTSP_MSG_METHOD_REDIRECT,
    RTSP_MSG_METHOD_BUTT,
} rtsp_msg_method_e;

typedef enum { RTSP_MSG_URI_SCHEME_RTSP = 0, RTSP_MSG_URI_SCHEME_RTSPU, RTSP_MSG_URI_SCHEME_BUTT } rtsp_msg_uri_scheme_e;
typedef enum { RTSP_MSG_VERSION_1_0 = 0, RTSP_MSG_VERSION_BUTT } rtsp_msg_version_e;
/* The server treats RTP_AVP_TCP as interleaved TCP and any other value as UDP. */
typedef enum { RTSP_MSG_TRANSPORT_RTP_AVP = 0, RTSP_MSG_TRANSPORT_RTP_AVP_TCP, RTSP_MSG_TRANSPORT_BUTT } rtsp_msg_transport_type_e;
typedef enum { RTSP_MSG_CONTENT_TYPE_SDP = 0, RTSP_MSG_CONTENT_TYPE_RTSL, RTSP_MSG_CONTENT_TYPE_MHEG, RTSP_MSG_CONTENT_TYPE_BUTT } rtsp_msg_content_type_e;

/* The SSRC, port and interleaved flags tell whether the field of that name was given, so that a
   valid 0 can be told from a missing value: channel 0 shows only through FLAG_INTERLEAVED. A SETUP
   over TCP needs INTERLEAVED and one over UDP needs CLIENT_PORT, else the server answers 461. */
#define RTSP_MSG_TRANSPORT_FLAG_SSRC 0x01
#define RTSP_MSG_TRANSPORT_FLAG_UNICAST 0x02
#define RTSP_MSG_TRANSPORT_FLAG_MULTICAST 0x04
#define RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT 0x08
#define RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT 0x10
#define RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED 0x20

typedef uint32_t rtsp_msg_cseq_s;
typedef struct { char http_date[32]; } rtsp_msg_date_s;
typedef uint32_t rtsp_msg_session_s;
/* The ports and the channel are the first of a pair, used for RTP; RTCP takes the number after it,
   such as client_port 5000 and then 5001. */
typedef struct {
    int32_t type;
    uint32_t flags;
    uint32_t ssrc;
    uint16_t client_port;
    uint16_t server_port;
    uint8_t interleaved;
} rtsp_msg_transport_s;
typedef struct rtsp_msg_range_s rtsp_msg_range_s;                 /* accepted, never stored */
typedef struct rtsp_msg_authorization_s rtsp_msg_authorization_s; /* accepted, never stored */
typedef struct rtsp_msg_rtp_info_s rtsp_msg_rtp_info_s;           /* accepted, never stored */
typedef uint32_t rtsp_msg_accept_s; /* bit (1 << content type) */
typedef struct { char agent[64]; } rtsp_msg_user_agent_s;
typedef uint32_t rtsp_msg_public_s; /* bit (1 << method) */
typedef struct { char server[64]; } rtsp_msg_server_s;
typedef int32_t rtsp_msg_content_type_s; /* RTSP_MSG_CONTENT_TYPE_BUTT: a type not in the table */
typedef uint32_t rtsp_msg_content_length_s;

typedef struct {
    int32_t scheme; /* RTSP_MSG_URI_SCHEME_BUTT for the "*" of OPTIONS */
    uint16_t port;  /* 0: none */
    char ipaddr[32];
    char abspath[64];
} rtsp_msg_uri_s;

/* One message of any kind. The pointers after hdrs are optional headers and NULL means absent, so
   transport and content_type have to be tested before they are read. The server calls
   rtsp_msg_init before using a message and rtsp_msg_free once it is handled. */
typedef struct rtsp_msg_s {
    rtsp_msg_type_e type;
    /* The members share the same bytes: read only the one that type selects. */
    union {
        struct {
            rtsp_msg_method_e method;
            rtsp_msg_uri_s uri;
            rtsp_msg_version_e version;
        } request;
        struct {
            rtsp_msg_version_e version;
            int32_t status_code;
        } response;
        struct {
            uint8_t channel;
            uint16_t length;
        } interleaved;
    } hdrs;
    rtsp_msg_cseq_s *cseq;
    rtsp_msg_date_s *date;
    rtsp_msg_session_s *session;
    rtsp_msg_transport_s *transport;
    rtsp_msg_range_s *range;
    rtsp_msg_accept_s *accept;
    rtsp_msg_authorization_s *authorization;
    rtsp_msg_user_agent_s *user_agent;
    rtsp_msg_public_s *public_;
    rtsp_msg_rtp_info_s *rtp_info;
    rtsp_msg_server_s *server;
    rtsp_msg_content_length_s *content_length;
    rtsp_msg_content_type_s *content_type;
    /* Carries no length of its own. For DESCRIBE the server stores a copy made with rtsp_mem_dup
       and puts its size in content_length. */
    void *body;
} rtsp_msg_s;

void *rtsp_mem_alloc(int size);
void rtsp_mem_free(void *ptr);
void *rtsp_mem_dup(const void *src, int size);

/* The server takes an id when a connection leaves the INIT state, and later requests on that
   connection must repeat it. */
uint32_t rtsp_msg_next_session_id(void);

/* Bytes of data (NUL-terminated after len) that form the next whole text message:
 * 0 more are needed, -1 it cannot be a message. */
int rtsp_msg_frame_size(const void *data, int len);
/* 0 more bytes needed, -1 error (msg cleared), else the bytes taken. */
int rtsp_msg_parse_from_array(rtsp_msg_s *msg, const void *data, int len);
/* Bytes written or -1. */
int rtsp_msg_build_to_array(const rtsp_msg_s *msg, void *buf, int size);

int rtsp_msg_init(rtsp_msg_s *msg);
void rtsp_msg_free(rtsp_msg_s *msg);

int rtsp_msg_set_request(rtsp_msg_s *msg, rtsp_msg_method_e method, const char *host, const char *abspath);
/* May be called again on the same message: the server starts with 200 and replaces it when a check
   fails. */
int rtsp_msg_set_response(rtsp_msg_s *msg, int status_code);

/* The server reads a negative result from the getters as a missing header: no CSeq is answered
   with 400, and no Session after SETUP with 454. */
int rtsp_msg_get_cseq(const rtsp_msg_s *msg, uint32_t *cseq);
int rtsp_msg_set_cseq(rtsp_msg_s *msg, uint32_t cseq);
int rtsp_msg_get_session(const rtsp_msg_s *msg, uint32_t *session);
int rtsp_msg_set_session(rtsp_msg_s *msg, uint32_t session);
int rtsp_msg_get_date(const rtsp_msg_s *msg, char *date, int len);
int rtsp_msg_set_date(rtsp_msg_s *msg, const char *date);
/* Takes the RTP port of each side; the server passes its own first port, for example 49152. */
int rtsp_msg_set_transport_udp(rtsp_msg_s *msg, uint32_t ssrc, int client_port, int server_port);
int rtsp_msg_set_transport_tcp(rtsp_msg_s *msg, uint32_t ssrc, int interleaved);
int rtsp_msg_get_accept(const rtsp_msg_s *msg, uint32_t *accept);
int rtsp_msg_set_accept(rtsp_msg_s *msg, uint32_t accept);
int rtsp_msg_get_user_agent(const rtsp_msg_s *msg, char *user_agent, int len);
int rtsp_msg_set_user_agent(rtsp_msg_s *msg, const char *user_agent);
int rtsp_msg_get_public(const rtsp_msg_s *msg, uint32_t *public_);
int rtsp_msg_set_public(rtsp_msg_s *msg, uint32_t public_);
int rtsp_msg_get_server(const rtsp_msg_s *msg, char *server, int len);
int rtsp_msg_set_server(rtsp_msg_s *msg, const char *server);
int rtsp_msg_get_content_type(const rtsp_msg_s *msg, int *type);
int rtsp_msg_set_content_type(rtsp_msg_s *msg, int type);
int rtsp_msg_get_content_length(const rtsp_msg_s *msg, int *length);
/* Has to equal the number of body bytes, or the receiver would look for the next message in the
   wrong place. */
int rtsp_msg_set_content_length(rtsp_msg_s *msg, int length);

#ifdef __cplusplus
}
#endif
#endif
