/*
 * Converts RTSP messages between their wire form and rtsp_msg_s, in both directions. On input,
 * rtsp_msg_parse_from_array recognises '$' frames itself, asks rtsp_msg_frame_size whether a text
 * message is complete, then reads the start line, hands header lines to parsers picked from a
 * prefix table, and copies the body. On output, setters fill the message and
 * rtsp_msg_build_to_array writes it through a bounded appender. Optional headers are heap blocks
 * whose NULL pointer means "absent", so a message must be zeroed by rtsp_msg_init before its first
 * use and emptied by rtsp_msg_free afterwards. Name tables shared by both directions map enum
 * values to wire text.
 */
#include "rtsp_msg.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "utils.h"

/* One row of a value-to-text table. len is the number of characters str2digit compares, so a row
   matches text that merely begins with name. */
typedef struct {
    int value;
    int len;
    const char *name;
} rtsp_msg_str2digit_s;

/* s must be a string literal: sizeof counts its NUL, hence the minus one, so "PLAY" gives 4. A
   char pointer would give the pointer size instead. */
#define ROW(v, s) {v, sizeof(s) - 1, s}
/* Ends a table that needs a "no match" value. The zero length makes strncmp report equality for
   whatever text is looked up, so this row has to stay last or the rows after it could not be
   reached. */
#define SENTINEL(v) {v, 0, ""}

static const rtsp_msg_str2digit_s rtsp_msg_method_tbl[] = {
    ROW(RTSP_MSG_METHOD_OPTIONS, "OPTIONS"),
    ROW(RTSP_MSG_METHOD_DESCRIBE, "DESCRIBE"),
    ROW(RTSP_MSG_METHOD_SETUP, "SETUP"),
    ROW(RTSP_MSG_METHOD_PLAY, "PLAY"),
    ROW(RTSP_MSG_METHOD_RECORD, "RECORD"),
    ROW(RTSP_MSG_METHOD_PAUSE, "PAUSE"),
    ROW(RTSP_MSG_METHOD_TEARDOWN, "TEARDOWN"),
    ROW(RTSP_MSG_METHOD_ANNOUNCE, "ANNOUNCE"),
    ROW(RTSP_MSG_METHOD_SET_PARAMETER, "SET_PARAMETER"),
    ROW(RTSP_MSG_METHOD_GET_PARAMETER, "GET_PARAMETER"),
    ROW(RTSP_MSG_METHOD_REDIRECT, "REDIRECT"),
    SENTINEL(RTSP_MSG_METHOD_BUTT),
};

/* The colon belongs to the name. It keeps "rtsp:" from matching "rtspu:", and the builder
   therefore adds just "//" after it. */
static const rtsp_msg_str2digit_s rtsp_msg_uri_scheme_tbl[] = {
    ROW(RTSP_MSG_URI_SCHEME_RTSPU, "rtspu:"),
    ROW(RTSP_MSG_URI_SCHEME_RTSP, "rtsp:"),
    SENTINEL(RTSP_MSG_URI_SCHEME_BUTT),
};

static const rtsp_msg_str2digit_s rtsp_msg_version_tbl[] = {
    ROW(RTSP_MSG_VERSION_1_0, "RTSP/1.0"),
    SENTINEL(RTSP_MSG_VERSION_BUTT),
};

/* Used for number-to-text lookup alone and has no sentinel, so a code that is not listed gets the
   text of the last row while its number is still written unchanged. */
static const rtsp_msg_str2digit_s rtsp_msg_status_code_tbl[] = {
    ROW(100, "Continue"),
    ROW(200, "OK"),
    ROW(201, "Created"),
    ROW(250, "Low on Storage Space"),
    ROW(300, "Multiple Choices"),
    ROW(301, "Moved Permanently"),
    ROW(302, "Moved Temporarily"),
    ROW(303, "See Other"),
    ROW(305, "Use Proxy"),
    ROW(400, "Bad Request"),
    ROW(401, "Unauthorized"),
    ROW(402, "Payment Required"),
    ROW(403, "Forbidden"),
    ROW(404, "Not Found"),
    ROW(405, "Method Not Allowed"),
    ROW(406, "Not Acceptable"),
    ROW(407, "Proxy Authentication Required"),
    ROW(408, "Request Timeout"),
    ROW(410, "Gone"),
    ROW(411, "Length Required"),
    ROW(412, "Precondition Failed"),
    ROW(413, "Request Entity Too Large"),
    ROW(414, "Request-URI Too Long"),
    ROW(415, "Unsupported Media Type"),
    ROW(451, "Invalid parameter"),
    ROW(452, "Illegal Conference Identifier"),
    ROW(453, "Not Enough Bandwidth"),
    ROW(454, "Session Not Found"),
    ROW(455, "Method Not Valid In This State"),
    ROW(456, "Header Field Not Valid"),
    ROW(457, "Invalid Range"),
    ROW(458, "Parameter Is Read-Only"),
    ROW(459, "Aggregate Operation Not Allowed"),
    ROW(460, "Only Aggregate Operation Allowed"),
    ROW(461, "Unsupported Transport"),
    ROW(462, "Destination Unreachable"),
    ROW(500, "Internal Server Error"),
    ROW(501, "Not Implemented"),
    ROW(502, "Bad Gateway"),
    ROW(503, "Service Unavailable"),
    ROW(504, "Gateway Timeout"),
    ROW(505, "RTSP Version Not Supported"),
    ROW(551, "Option not support"),
};

/* The longer name must come first: "RTP/AVP" is a prefix of "RTP/AVP/TCP", so in the reverse order
   a TCP transport would be taken for the plain one. */
static const rtsp_msg_str2digit_s rtsp_msg_transport_type_tbl[] = {
    ROW(RTSP_MSG_TRANSPORT_RTP_AVP_TCP, "RTP/AVP/TCP"),
    ROW(RTSP_MSG_TRANSPORT_RTP_AVP, "RTP/AVP"),
    SENTINEL(RTSP_MSG_TRANSPORT_BUTT),
};

static const rtsp_msg_str2digit_s rtsp_msg_content_type_tbl[] = {
    ROW(RTSP_MSG_CONTENT_TYPE_SDP, "application/sdp"),
    ROW(RTSP_MSG_CONTENT_TYPE_RTSL, "application/rtsl"),
    ROW(RTSP_MSG_CONTENT_TYPE_MHEG, "application/mheg"),
    SENTINEL(RTSP_MSG_CONTENT_TYPE_BUTT),
};

/* Works on real arrays, not on pointers, which is why the lookup macros pass the row count along
   with the table. The cast to int suits the signed loop counters. */
#define TBL_ROWS(t) ((int)(sizeof(t) / sizeof((t)[0])))

/* Returns the value of the first row whose name is a prefix of s. What follows the name is not
   examined, so callers can pass the rest of a whole line. */
static int str2digit(const char *s, const rtsp_msg_str2digit_s *tbl, int n)
{
    for (int i = 0; i < n; i++)
        if (strncmp(tbl[i].name, s, (size_t)tbl[i].len) == 0)
            return tbl[i].value;
    /* Reached when a table has no sentinel; otherwise the zero-length row has already matched
       inside the loop. */
    return tbl[n - 1].value;
}

/* Reverse lookup. A value without a row yields the last row's name, which is an empty string in
   tables that end in SENTINEL. */
static const char *digit2str(int value, const rtsp_msg_str2digit_s *tbl, int n)
{
    for (int i = 0; i < n; i++)
        if (tbl[i].value == value)
            return tbl[i].name;
    return tbl[n - 1].name;
}

#define STR2DIGIT(s, t) str2digit(s, t, TBL_ROWS(t))
#define DIGIT2STR(v, t) digit2str(v, t, TBL_ROWS(t))

/* Memory comes back zero-filled, which the field parsers and setters rely on for cleared flags and
   terminated text. A size of zero or less gives NULL, just as a failed allocation does. */
void *rtsp_mem_alloc(int size)
{
    if (size <= 0)
        return NULL;
    return calloc(1, (size_t)size);
}

void rtsp_mem_free(void *ptr)
{
    free(ptr);
}

/* A NULL src with a positive size gives a zero-filled block. Because size 0 returns NULL, callers
   must test for an empty payload first if they treat NULL as out of memory. */
void *rtsp_mem_dup(const void *src, int size)
{
    void *p = rtsp_mem_alloc(size);
    if (p && src)
        memcpy(p, src, (size_t)size);
    return p;
}

static uint32_t rtsp_msg_session_id = 0x12345678;

/* Returns the current value and then advances it; unsigned arithmetic wraps 0xFFFFFFFF to 0. */
uint32_t rtsp_msg_next_session_id(void)
{
    return rtsp_msg_session_id++;
}

/* Strictly decimal, no sign, no overflow; trailing blanks allowed. */
static int parse_u32(const char *s, uint32_t *out)
{
    /* 64 bits wide so that a value just past the 32-bit limit can be held and compared:
       "4294967296" is caught at its tenth digit. As the check runs after each digit, v cannot grow
       far enough to wrap. */
    uint64_t v = 0;
    while (*s == ' ' || *s == '\t')
        s++;
    /* Rejects an empty value as well as a sign, since neither starts with a digit. */
    if (!isdigit((unsigned char)*s))
        return -1;
    while (isdigit((unsigned char)*s)) {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > UINT32_MAX)
            return -1;
        s++;
    }
    while (*s == ' ' || *s == '\t')
        s++;
    /* CR and LF count as an end because rtsp_msg_frame_size passes a pointer into the whole
       buffer, while parse_content_length passes a line that has already been cut. *out is written
       on success alone. */
    if (*s && *s != '\r' && *s != '\n')
        return -1;
    *out = (uint32_t)v;
    return 0;
}

/* Tells how many bytes the first text message in data occupies: a positive size when it is
   complete, 0 when more bytes are needed, -1 when it must be refused. The strstr searches are not
   limited by len, so data needs a terminating NUL as well. */
int rtsp_msg_frame_size(const void *data, int len)
{
    const char *s = data;
    const char *e;
    uint32_t content_len = 0;

    if (!data || len <= 0)
        return 0;
    e = strstr(s, "\r\n");
    /* A line end found beyond len does not count as received. Without one, more input is awaited
       until over 256 bytes have gathered, so a peer that sends no line end cannot keep the caller
       waiting forever. */
    if (!e || e - s + 2 > len)
        return len > 256 ? -1 : 0;
    const char *line = e + 2;
    e = strstr(s, "\r\n\r\n");
    /* The same idea for the blank line that closes the headers, with a limit of 1024 bytes. The
       limit applies while the blank line has not arrived; a longer header block that is already
       complete passes here. */
    if (!e || e - s + 4 > len)
        return len > 1024 ? -1 : 0;
    /* The 4 covers the last header's line end and the blank line: "OPTIONS * RTSP/1.0" has 18
       characters, so its header size is 22. */
    int hdr_size = (int)(e - s) + 4;

    /* e + 2 is where the blank line starts. Stopping there keeps body text that happens to look
       like a header from being read as one. */
    while (line < e + 2) {
        const char *next = strstr(line, "\r\n");
        if (!next)
            break;
        /* If the header is repeated, the last one counts, as it does in parse_content_length. If
           it is missing, content_len stays 0 and the message ends at the blank line. */
        if (strncmp(line, "Content-Length", 14) == 0) {
            const char *v = line + 14;
            if (*v == ':')
                v++;
            if (parse_u32(v, &content_len) < 0) {
                err("parse Content-Length failed. line: %.*s", (int)(next - line), line);
                return -1;
            }
        }
        line = next + 2;
    }
    /* A message that can never fit the connection's buffer is refused now rather than
     * waited for; it also keeps the sum below from overflowing. */
    if (content_len > (uint32_t)RTSP_MSG_MAX_FRAME_SIZE || (uint32_t)hdr_size + content_len > (uint32_t)RTSP_MSG_MAX_FRAME_SIZE) {
        err("message of %d header and %u body bytes exceeds %d\n", hdr_size, content_len, RTSP_MSG_MAX_FRAME_SIZE);
        return -1;
    }
    int total = hdr_size + (int)content_len;
    /* Bytes beyond total belong to the next message and are left for the caller, who advances by
       the returned size. */
    return len < total ? 0 : total;
}

/* Graphic characters up to and including ':', blanks, then printable text. */
static int parse_text_after_colon(const char *line, char *out, int size)
{
    const char *p = line;
    while (*p && *p != ':') {
        if (!isgraph((unsigned char)*p))
            return -1;
        p++;
    }
    if (*p != ':')
        return -1;
    p++;
    while (*p == ' ')
        p++;
    /* Clearing the buffer supplies the terminating NUL, because the copy stops at size - 1. Longer
       text is cut without an error: with size 4, "abcdef" is kept as "abc". */
    memset(out, 0, (size_t)size);
    for (int i = 0; i < size - 1 && isprint((unsigned char)*p); i++)
        out[i] = *p++;
    return 0;
}

/* Creates the block on first use and keeps an existing one, so a repeated header or setter call
   overwrites the value instead of leaking memory. It returns -1 from the enclosing function on
   failure, so that function must return int and hold nothing that needs releasing. The pointer
   test is meaningful only for a message that went through rtsp_msg_init. */
#define ALLOC_FIELD(msg, field, type)                                   \
    do {                                                                \
        if (!(msg)->field) {                                            \
            (msg)->field = rtsp_mem_alloc(sizeof(type));                \
            if (!(msg)->field) {                                        \
                err("rtsp_mem_alloc for %s failed\n", #type);           \
                return -1;                                              \
            }                                                           \
        }                                                               \
    } while (0)

/* Drops the field so that a failed header reads as absent, even if an earlier duplicate had been
   accepted. Clearing the pointer keeps rtsp_msg_free from releasing the block twice. Like
   ALLOC_FIELD, it returns from the enclosing function. */
#define FIELD_FAIL(msg, field, name, line)                      \
    do {                                                        \
        err("parse %s failed. line: %s\n", name, line);         \
        rtsp_mem_free((msg)->field);                            \
        (msg)->field = NULL;                                    \
        return -1;                                              \
    } while (0)

static int parse_cseq(rtsp_msg_s *msg, const char *line)
{
    uint32_t v;
    ALLOC_FIELD(msg, cseq, rtsp_msg_cseq_s);
    /* Scans into a local first, so the field receives a value only after a successful conversion. */
    if (sscanf(line, "CSeq: %u", &v) != 1)
        FIELD_FAIL(msg, cseq, "cseq", line);
    *msg->cseq = v;
    return 0;
}

/* Headers whose value is kept as printable text after the colon. */
#define TEXT_FIELD_PARSER(fn, field, type, member, name)                              \
    static int fn(rtsp_msg_s *msg, const char *line)                                  \
    {                                                                                 \
        ALLOC_FIELD(msg, field, type);                                                \
        if (parse_text_after_colon(line, msg->field->member, sizeof msg->field->member) < 0) \
            FIELD_FAIL(msg, field, name, line);                                       \
        return 0;                                                                     \
    }

/* The date stays text and is not converted to a time. The member named in these parsers must be an
   array, because its sizeof is the copy limit. */
TEXT_FIELD_PARSER(parse_date, date, rtsp_msg_date_s, http_date, "date")

static int parse_session(rtsp_msg_s *msg, const char *line)
{
    uint32_t v;
    ALLOC_FIELD(msg, session, rtsp_msg_session_s);
    /* Reads at most eight hex digits and stops at the first other character, so "Session:
       12345678;timeout=60" yields 0x12345678. The builder writes the same form with %08X. */
    if (sscanf(line, "Session: %8X", &v) != 1)
        FIELD_FAIL(msg, session, "session", line);
    *msg->session = v;
    return 0;
}

/* Looks for known keywords anywhere in the line, so parameter order does not matter. A parameter
   that is missing or has no readable number just leaves its flag clear; the sole requirement is
   the profile name. */
static int parse_transport(rtsp_msg_s *msg, const char *line)
{
    const char *p = strstr(line, "RTP/AVP");
    unsigned int v;
    if (!p) {
        err("parse transport failed. line: %s\n", line);
        rtsp_mem_free(msg->transport);
        msg->transport = NULL;
        return -1;
    }
    ALLOC_FIELD(msg, transport, rtsp_msg_transport_s);
    rtsp_msg_transport_s *t = msg->transport;
    /* ALLOC_FIELD may have returned the block of an earlier Transport header, whose flags and
       ports must not mix with this one. */
    memset(t, 0, sizeof *t);
    /* p already points at "RTP/AVP", so one of the two real rows matches; "RTP/AVP/UDP" is taken
       as the plain profile. */
    t->type = STR2DIGIT(p, rtsp_msg_transport_type_tbl);
    /* sscanf runs only if the keyword was found. The flag records that a value was given, which
       tells an explicit 0 from an absent parameter. */
    if ((p = strstr(line, "ssrc=")) && sscanf(p, "ssrc=%X", &v) == 1) {
        t->ssrc = v;
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_SSRC;
    }
    if (strstr(line, "unicast"))
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_UNICAST;
    if (strstr(line, "multicast"))
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_MULTICAST;
    /* %u stops at the dash, so "client_port=5000-5001" stores 5000. The second port is not kept;
       the builder recreates it as the first plus one. */
    if ((p = strstr(line, "client_port=")) && sscanf(p, "client_port=%u", &v) == 1) {
        t->client_port = (uint16_t)v;
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT;
    }
    if ((p = strstr(line, "server_port=")) && sscanf(p, "server_port=%u", &v) == 1) {
        t->server_port = (uint16_t)v;
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT;
    }
    if ((p = strstr(line, "interleaved=")) && sscanf(p, "interleaved=%u", &v) == 1) {
        t->interleaved = (uint8_t)v;
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED;
    }
    return 0;
}

/* Gives recognised but unused headers a table entry, so they are not logged as unknown lines. */
static int parse_ignored(rtsp_msg_s *msg, const char *line)
{
    (void)msg;
    (void)line;
    return 0;
}

/* Builds a mask with bit number value set for each name that occurs in s, whatever the order or
   separators. Table values must therefore stay below 32. */
static uint32_t names_found(const char *s, const rtsp_msg_str2digit_s *tbl, int n)
{
    uint32_t bits = 0;
    /* The len test skips the sentinel: strstr finds an empty name in any string, which would set a
       bit for "no match". */
    for (int i = 0; i < n; i++)
        if (tbl[i].len && strstr(s, tbl[i].name))
            bits |= 1u << tbl[i].value;
    return bits;
}

/* Headers whose value is a set of names from a table, kept as one bit per row. */
#define NAMES_FIELD_PARSER(fn, field, type, prefix, tbl)                            \
    static int fn(rtsp_msg_s *msg, const char *line)                                \
    {                                                                               \
        ALLOC_FIELD(msg, field, type);                                              \
        *msg->field = names_found(line + strlen(prefix), tbl, TBL_ROWS(tbl));       \
        return 0;                                                                   \
    }

/* The dispatcher has already matched the prefix, so adding its length stays within the line. If no
   known name follows, the field exists with value 0, which differs from an absent header. */
NAMES_FIELD_PARSER(parse_accept, accept, rtsp_msg_accept_s, "Accept: ", rtsp_msg_content_type_tbl)
NAMES_FIELD_PARSER(parse_public, public_, rtsp_msg_public_s, "Public: ", rtsp_msg_method_tbl)
TEXT_FIELD_PARSER(parse_user_agent, user_agent, rtsp_msg_user_agent_s, agent, "user_agent")
TEXT_FIELD_PARSER(parse_server, server, rtsp_msg_server_s, server, "server")

/* A type outside the table is kept as RTSP_MSG_CONTENT_TYPE_BUTT so that the server
 * can answer it instead of dropping the connection. */
static int parse_content_type(rtsp_msg_s *msg, const char *line)
{
    const char *v = line + strlen("Content-Type: ");
    int type = RTSP_MSG_CONTENT_TYPE_BUTT;
    ALLOC_FIELD(msg, content_type, rtsp_msg_content_type_s);
    /* Stops before the sentinel, whose empty name would match everything. Searching with strstr
       accepts parameters after the type, as in "application/sdp; charset=utf-8". */
    for (int i = 0; i < TBL_ROWS(rtsp_msg_content_type_tbl) - 1; i++) {
        if (strstr(v, rtsp_msg_content_type_tbl[i].name)) {
            type = rtsp_msg_content_type_tbl[i].value;
            break;
        }
    }
    *msg->content_type = type;
    return 0;
}

static int parse_content_length(rtsp_msg_s *msg, const char *line)
{
    uint32_t v;
    ALLOC_FIELD(msg, content_length, rtsp_msg_content_length_s);
    /* The offset leaves out the blank because parse_u32 skips blanks itself. The upper limit keeps
       the later conversion to int and the body size calculation in range. */
    if (parse_u32(line + strlen("Content-Length:"), &v) < 0 || v > RTSP_MSG_MAX_FRAME_SIZE)
        FIELD_FAIL(msg, content_length, "content_length", line);
    *msg->content_length = v;
    return 0;
}

/* Connects a header prefix with its parser. A parser returns 0 to go on, or -1 to have the whole
   message rejected. */
typedef struct {
    int len;
    const char *prefix;
    int (*parse)(rtsp_msg_s *msg, const char *line);
} rtsp_msg_hdr_line_s;

#define HDR(s, f) {sizeof(s) - 1, s, f}
/* Prefixes are compared byte for byte, including the colon and the blank, and parsers rely on that
   when they skip a fixed number of characters. A new header needs its row here and, if it is to be
   sent, a branch in rtsp_msg_build_to_array. */
static const rtsp_msg_hdr_line_s rtsp_msg_hdr_tbl[] = {
    HDR("CSeq: ", parse_cseq),
    HDR("Date: ", parse_date),
    HDR("Session: ", parse_session),
    HDR("Transport: ", parse_transport),
    HDR("Range: ", parse_ignored),
    HDR("Accept: ", parse_accept),
    HDR("Authorization: ", parse_ignored),
    HDR("User-Agent: ", parse_user_agent),
    HDR("Public: ", parse_public),
    HDR("RTP-Info: ", parse_ignored),
    HDR("Server: ", parse_server),
    HDR("Content-Type: ", parse_content_type),
    HDR("Content-Length: ", parse_content_length),
};

/* Copies one "\r\n"-terminated line (without it) into a 256-byte buffer; returns the
 * bytes taken including the line end, or -1. */
static int copy_line(const char *s, char *line, int size)
{
    const char *e = strstr(s, "\r\n");
    /* A line that does not fit is refused rather than cut: with a 256-byte buffer, 255 characters
       are the longest accepted. */
    if (!e || e - s > size - 1)
        return -1;
    memcpy(line, s, (size_t)(e - s));
    line[e - s] = '\0';
    /* An empty line gives 2, which the header loop uses as its end mark. */
    return (int)(e - s) + 2;
}

/* Skips the graphic characters of a token and one separator. */
static const char *next_token(const char *p)
{
    while (isgraph((unsigned char)*p))
        p++;
    /* Stepping on only when not at the NUL keeps the pointer inside the string. Just one separator
       is skipped, so after a double blank the pointer rests on the second one. */
    if (*p)
        p++;
    return p;
}

static int rtsp_msg_parse_uri(const char *line, rtsp_msg_uri_s *uri)
{
    const char *p = line;
    memset(uri, 0, sizeof *uri);
    if (p[0] == '*' && !isgraph((unsigned char)p[1])) {
        /* the whole server, as in "OPTIONS * RTSP/1.0" */
        uri->scheme = RTSP_MSG_URI_SCHEME_BUTT;
        /* The BUTT scheme set above marks this form; the builder tests for it and then writes
           abspath alone. */
        strcpy(uri->abspath, "*");
        return 1;
    }
    uri->scheme = STR2DIGIT(p, rtsp_msg_uri_scheme_tbl);
    if (uri->scheme == RTSP_MSG_URI_SCHEME_BUTT) {
        err("parse scheme failed. line: %s\n", line);
        return -1;
    }
    /* Moves past the scheme and its colon, leaving p on the expected "//". */
    while (islower((unsigned char)*p) || *p == ':')
        p++;
    if (strncmp(p, "//", 2) != 0) {
        err("parse ip failed. line: %s\n", line);
        return -1;
    }
    p += 2;
    int n = 0;
    /* Characters that do not fit are dropped, but p still advances so that the port and path are
       found in the right place. The memset above provides the terminator. */
    while (isgraph((unsigned char)*p) && *p != ':' && *p != '/') {
        if (n < (int)sizeof uri->ipaddr - 1)
            uri->ipaddr[n++] = *p;
        p++;
    }
    if (*p == ':') {
        unsigned int port;
        p++;
        /* The digit test comes first because %u by itself would also accept leading blanks or a
           sign. Without a port the field stays 0, which the builder reads as "write no port". */
        if (!isdigit((unsigned char)*p) || sscanf(p, "%u", &port) != 1) {
            err("parse uri port failed. line: %s\n", line);
            return -1;
        }
        uri->port = (uint16_t)port;
    }
    /* sscanf did not move p, so this steps over the port digits up to the path. */
    while (isgraph((unsigned char)*p) && *p != '/')
        p++;
    /* The path keeps its leading slash and is empty if the URI has none. */
    if (*p == '/') {
        n = 0;
        while (isgraph((unsigned char)*p)) {
            if (n < (int)sizeof uri->abspath - 1)
                uri->abspath[n++] = *p;
            p++;
        }
    }
    return (int)(p - line);
}

/* Tells requests from responses by the first word: a known method means a request, "RTSP/1.0" a
   response, anything else fails. The caller releases the message on -1. */
static int rtsp_msg_parse_startline(rtsp_msg_s *msg, const char *line)
{
    const char *p = line;
    int method = STR2DIGIT(p, rtsp_msg_method_tbl);
    if (method != RTSP_MSG_METHOD_BUTT) {
        msg->type = RTSP_MSG_TYPE_REQUEST;
        msg->hdrs.request.method = (rtsp_msg_method_e)method;
        p = next_token(p);
        if (rtsp_msg_parse_uri(p, &msg->hdrs.request.uri) <= 0)
            return -1;
        /* Starts again from the beginning of the URI, not from the parser's returned count. A URI
           is one run of graphic characters, so next_token lands on the version. */
        p = next_token(p);
        if (strncmp(p, "RTSP/1.0", 8) != 0) {
            err("parse version failed. line: %s\n", line);
            return -1;
        }
        msg->hdrs.request.version = RTSP_MSG_VERSION_1_0;
        return 0;
    }
    if (strncmp(p, "RTSP/1.0", 8) == 0) {
        int code;
        msg->type = RTSP_MSG_TYPE_RESPONSE;
        msg->hdrs.response.version = RTSP_MSG_VERSION_1_0;
        p = next_token(p);
        /* Reads the number alone; in "RTSP/1.0 200 OK" the reason text is ignored, since the
           builder takes it from the status table. */
        if (sscanf(p, "%d", &code) != 1) {
            err("parse status-code failed. line: %s\n", line);
            return -1;
        }
        msg->hdrs.response.status_code = code;
        return 0;
    }
    err("parse startline failed: %s\n", line);
    return -1;
}

/* Returns the bytes consumed, 0 if the message is still incomplete, or -1 if it is bad. On success
   the caller owns the allocated fields and releases them with rtsp_msg_free. On 0 nothing has been
   allocated, so the call can be repeated with more data. */
int rtsp_msg_parse_from_array(rtsp_msg_s *msg, const void *data, int len)
{
    const char *s = data;
    char line[256];

    if (!msg || !data || len <= 0)
        return -1;
    /* Zeroes msg without freeing anything, so a message reused for another parse must go through
       rtsp_msg_free first. */
    rtsp_msg_init(msg);

    /* Interleaved binary data shares the stream with text messages: '$', a channel byte, a
       two-byte length with the high byte first, then the payload. */
    if (s[0] == '$') {
        if (len < 4)
            return 0;
        /* The casts prevent sign extension where char is signed. Bytes 0x01 0x90 give 400, so the
           frame is complete once 404 bytes are present. */
        int length = ((uint8_t)s[2] << 8) | (uint8_t)s[3];
        if (len < length + 4)
            return 0;
        msg->type = RTSP_MSG_TYPE_INTERLEAVED;
        msg->hdrs.interleaved.channel = (uint8_t)s[1];
        msg->hdrs.interleaved.length = (uint16_t)length;
        /* An empty payload is valid and leaves body NULL; calling rtsp_mem_dup with 0 would look
           like a failed allocation. */
        if (length > 0) {
            msg->body = rtsp_mem_dup(s + 4, length);
            if (!msg->body) {
                err("set body failed\n");
                return -1;
            }
        }
        return length + 4;
    }

    dbg("\n%s", s);
    /* Must come before the line parsing: a positive result guarantees that the blank line lies
       within len, so the header loop has an end to find. No field has been allocated yet, so
       returning directly leaks nothing. */
    int frame_size = rtsp_msg_frame_size(data, len);
    if (frame_size <= 0)
        return frame_size;

    int pos = copy_line(s, line, sizeof line);
    if (pos < 0 || rtsp_msg_parse_startline(msg, line) < 0)
        goto fail;

    for (;;) {
        int n = copy_line(s + pos, line, sizeof line);
        if (n < 0)
            goto fail;
        pos += n;
        if (n == 2)
            break;
        int i;
        for (i = 0; i < TBL_ROWS(rtsp_msg_hdr_tbl); i++)
            if (strncmp(line, rtsp_msg_hdr_tbl[i].prefix, (size_t)rtsp_msg_hdr_tbl[i].len) == 0)
                break;
        /* The search ran through the table without a match. Unknown headers are logged and
           skipped, so they do not cost the peer its message. */
        if (i == TBL_ROWS(rtsp_msg_hdr_tbl)) {
            warn("unknown line: %s\n", line);
            continue;
        }
        if (rtsp_msg_hdr_tbl[i].parse(msg, line) < 0) {
            err("parse failed. line: %s\n", line);
            goto fail;
        }
    }

    if (msg->content_length && *msg->content_length > 0) {
        int clen = (int)*msg->content_length;
        /* The copy holds exactly clen bytes and gets no terminating NUL, so readers must take its
           length from content_length. */
        if (pos + clen > len || !(msg->body = rtsp_mem_dup(s + pos, clen))) {
            err("set body failed\n");
            goto fail;
        }
        pos += clen;
    }
    /* The two can differ because the size check accepts "Content-Length:5" without a blank, while
       the header table does not. The 5 bytes are then counted but not stored; returning frame_size
       still puts the caller at the start of the next message. */
    if (pos != frame_size)
        warn("frame size is %d. but real used %d\n", frame_size, pos);
    return frame_size;

fail:
    /* Releases the headers parsed so far and zeroes the message, so a further rtsp_msg_free by the
       caller has nothing left to release. */
    rtsp_msg_free(msg);
    return -1;
}

/* Bounded appends; the build stops once fewer than 2 bytes of room remain. */
struct build_ctx {
    char *buf;
    int size;
    /* Offset of the next write, which is also the text length so far without the NUL. */
    int pos;
    /* Once set, later put calls do nothing, so the builder needs no check after each append. */
    int full;
};

/* Lets the compiler check the arguments against the format: parameter 2 is the format and the
   values start at parameter 3. */
static void put(struct build_ctx *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static void put(struct build_ctx *b, const char *fmt, ...)
{
    va_list ap;
    if (b->full)
        return;
    va_start(ap, fmt);
    int n = vsnprintf(b->buf + b->pos, (size_t)(b->size - b->pos), fmt, ap);
    va_end(ap);
    /* vsnprintf returns the length it wanted, not what it wrote, so n at or above the free room
       means the text was cut. With size 10 and pos 6, a 5-character text leaves 3 characters and
       the NUL, and pos becomes 9. */
    if (n < 0 || n >= b->size - b->pos) {
        b->pos = b->size - 1;
        b->full = 1;
        return;
    }
    b->pos += n;
    /* A single remaining byte already holds the NUL, so nothing more can be added. */
    if (b->size - b->pos < 2)
        b->full = 1;
}

/* Counterpart of names_found: writes the names whose bits are set, in table order and separated by
   ", ". */
static void put_names(struct build_ctx *b, const char *prefix, uint32_t bits, const rtsp_msg_str2digit_s *tbl, int n)
{
    int first = 1;
    put(b, "%s", prefix);
    for (int i = 0; i < n; i++) {
        /* The sentinel is skipped before the shift, so its value is not used as a bit number. */
        if (!tbl[i].len || !(bits & (1u << tbl[i].value)))
            continue;
        put(b, "%s%s", first ? "" : ", ", tbl[i].name);
        first = 0;
    }
    put(b, "\r\n");
}

/* Returns the bytes written, not counting the NUL that ends text messages, or -1 for bad arguments
   or an unknown type. Text that does not fit is cut, not reported as an error. */
int rtsp_msg_build_to_array(const rtsp_msg_s *msg, void *buf, int size)
{
    struct build_ctx b = {buf, size, 0, 0};
    if (!msg || !buf || size <= 0)
        return -1;

    if (msg->type == RTSP_MSG_TYPE_INTERLEAVED) {
        int total = msg->hdrs.interleaved.length + 4;
        uint8_t *p = buf;
        if (size < 4)
            return -1;
        if (total > size)
            total = size;
        p[0] = '$';
        p[1] = msg->hdrs.interleaved.channel;
        /* High byte first, as the parser expects: 400 becomes 0x01 0x90. */
        p[2] = (uint8_t)(msg->hdrs.interleaved.length >> 8);
        p[3] = (uint8_t)msg->hdrs.interleaved.length;
        if (msg->body)
            memcpy(p + 4, msg->body, (size_t)(total - 4));
        return total;
    }

    /* Leaves an empty string in buf even if the type turns out to be unknown and -1 is returned. */
    b.buf[0] = '\0';
    if (msg->type == RTSP_MSG_TYPE_REQUEST) {
        const rtsp_msg_uri_s *u = &msg->hdrs.request.uri;
        put(&b, "%s ", DIGIT2STR(msg->hdrs.request.method, rtsp_msg_method_tbl));
        if (u->scheme == RTSP_MSG_URI_SCHEME_BUTT)
            put(&b, "%s", u->abspath);
        else if (u->port)
            put(&b, "%s//%s:%u%s", DIGIT2STR(u->scheme, rtsp_msg_uri_scheme_tbl), u->ipaddr, u->port, u->abspath);
        else
            put(&b, "%s//%s%s", DIGIT2STR(u->scheme, rtsp_msg_uri_scheme_tbl), u->ipaddr, u->abspath);
        put(&b, " %s\r\n", DIGIT2STR(msg->hdrs.request.version, rtsp_msg_version_tbl));
    } else if (msg->type == RTSP_MSG_TYPE_RESPONSE) {
        put(&b, "%s %u %s\r\n", DIGIT2STR(msg->hdrs.response.version, rtsp_msg_version_tbl), (unsigned)msg->hdrs.response.status_code,
            DIGIT2STR(msg->hdrs.response.status_code, rtsp_msg_status_code_tbl));
    } else {
        return -1;
    }

    /* From here on, a header is written if its pointer is set, in this fixed order and not in the
       order the setters were called. */
    if (msg->cseq)
        put(&b, "CSeq: %u\r\n", *msg->cseq);
    if (msg->date)
        put(&b, "Date: %s\r\n", msg->date->http_date);
    if (msg->session)
        put(&b, "Session: %08X\r\n", *msg->session);
    if (msg->transport) {
        const rtsp_msg_transport_s *t = msg->transport;
        put(&b, "Transport: %s", DIGIT2STR(t->type, rtsp_msg_transport_type_tbl));
        if (t->flags & RTSP_MSG_TRANSPORT_FLAG_SSRC)
            put(&b, ";ssrc=%08X", t->ssrc);
        /* If both flags are set, multicast wins; the two words exclude each other on the wire. */
        if (t->flags & RTSP_MSG_TRANSPORT_FLAG_MULTICAST)
            put(&b, ";multicast");
        else if (t->flags & RTSP_MSG_TRANSPORT_FLAG_UNICAST)
            put(&b, ";unicast");
        /* Only the first port is stored, so the pair is derived: 5000 is written as "5000-5001".
           The server port and interleaved channels follow the same rule. */
        if (t->flags & RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT)
            put(&b, ";client_port=%u-%u", t->client_port, t->client_port + 1);
        if (t->flags & RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT)
            put(&b, ";server_port=%u-%u", t->server_port, t->server_port + 1);
        if (t->flags & RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED)
            put(&b, ";interleaved=%u-%u", t->interleaved, t->interleaved + 1);
        put(&b, "\r\n");
    }
    if (msg->accept)
        put_names(&b, "Accept: ", *msg->accept, rtsp_msg_content_type_tbl, TBL_ROWS(rtsp_msg_content_type_tbl));
    if (msg->user_agent)
        put(&b, "User-Agent: %s\r\n", msg->user_agent->agent);
    if (msg->public_)
        put_names(&b, "Public: ", *msg->public_, rtsp_msg_method_tbl, TBL_ROWS(rtsp_msg_method_tbl));
    if (msg->server)
        put(&b, "Server: %s\r\n", msg->server->server);
    if (msg->content_type)
        put(&b, "Content-Type: %s\r\n", DIGIT2STR(*msg->content_type, rtsp_msg_content_type_tbl));
    if (msg->content_length)
        put(&b, "Content-Length: %u\r\n", *msg->content_length);
    /* The blank line that ends the headers; it is needed even without a body, as
       rtsp_msg_frame_size waits for it. */
    put(&b, "\r\n");

    /* The body follows only if the headers fitted completely, and content_length is the sole
       record of its size. A caller who sets body must therefore set the length too and provide at
       least that many bytes. */
    if (!b.full && msg->body && msg->content_length) {
        int n = (int)*msg->content_length;
        /* Keeps one byte for the NUL written after the body, which the debug output below needs. */
        if (n > b.size - b.pos - 1)
            n = b.size - b.pos - 1;
        if (n > 0) {
            memcpy(b.buf + b.pos, msg->body, (size_t)n);
            b.pos += n;
            b.buf[b.pos] = '\0';
        }
    }
    dbg("\n%s", b.buf);
    return b.pos;
}

/* For a fresh or already freed message; pointers still held by msg would be lost here. */
int rtsp_msg_init(rtsp_msg_s *msg)
{
    if (!msg)
        return -1;
    memset(msg, 0, sizeof *msg);
    return 0;
}

/* Releases the fields and the body but not msg itself, which belongs to the caller. Zeroing at the
   end makes a second call do nothing, since free accepts NULL. A field added to the message needs
   its own line here. */
void rtsp_msg_free(rtsp_msg_s *msg)
{
    if (!msg)
        return;
    rtsp_mem_free(msg->cseq);
    rtsp_mem_free(msg->date);
    rtsp_mem_free(msg->session);
    rtsp_mem_free(msg->transport);
    rtsp_mem_free(msg->accept);
    rtsp_mem_free(msg->user_agent);
    rtsp_mem_free(msg->public_);
    rtsp_mem_free(msg->server);
    rtsp_mem_free(msg->content_length);
    rtsp_mem_free(msg->content_type);
    rtsp_mem_free(msg->body);
    memset(msg, 0, sizeof *msg);
}

static void copy_text(char *dst, int size, const char *src)
{
    /* snprintf cuts long text and terminates it. Passing src through "%s" keeps percent signs in
       it from being read as a format. */
    snprintf(dst, (size_t)size, "%s", src ? src : "");
}

int rtsp_msg_set_request(rtsp_msg_s *msg, rtsp_msg_method_e method, const char *host, const char *abspath)
{
    if (!msg)
        return -1;
    msg->type = RTSP_MSG_TYPE_REQUEST;
    msg->hdrs.request.method = method;
    msg->hdrs.request.uri.scheme = RTSP_MSG_URI_SCHEME_RTSP;
    msg->hdrs.request.uri.port = 0;
    copy_text(msg->hdrs.request.uri.ipaddr, sizeof msg->hdrs.request.uri.ipaddr, host);
    copy_text(msg->hdrs.request.uri.abspath, sizeof msg->hdrs.request.uri.abspath, abspath);
    msg->hdrs.request.version = RTSP_MSG_VERSION_1_0;
    return 0;
}

/* Stores the number alone; the reason text is looked up when the message is built. */
int rtsp_msg_set_response(rtsp_msg_s *msg, int status_code)
{
    if (!msg)
        return -1;
    msg->type = RTSP_MSG_TYPE_RESPONSE;
    msg->hdrs.response.version = RTSP_MSG_VERSION_1_0;
    msg->hdrs.response.status_code = status_code;
    return 0;
}

/* Generates a getter and setter pair. The getter returns -1 and leaves *out untouched if the
   header is absent; the setter creates the header on first use and replaces its value later. */
#define U32_ACCESSORS(name, field, type)                               \
    int rtsp_msg_get_##name(const rtsp_msg_s *msg, uint32_t *out)      \
    {                                                                  \
        if (!msg || !msg->field || !out)                               \
            return -1;                                                 \
        *out = *msg->field;                                            \
        return 0;                                                      \
    }                                                                  \
    int rtsp_msg_set_##name(rtsp_msg_s *msg, uint32_t value)           \
    {                                                                  \
        if (!msg)                                                      \
            return -1;                                                 \
        ALLOC_FIELD(msg, field, type);                                 \
        *msg->field = value;                                           \
        return 0;                                                      \
    }

/* For accept and public the value is a mask of 1u << enum value, the form names_found produces and
   put_names reads. */
U32_ACCESSORS(cseq, cseq, rtsp_msg_cseq_s)
U32_ACCESSORS(session, session, rtsp_msg_session_s)
U32_ACCESSORS(accept, accept, rtsp_msg_accept_s)
U32_ACCESSORS(public, public_, rtsp_msg_public_s)

int rtsp_msg_get_content_type(const rtsp_msg_s *msg, int *type)
{
    if (!msg || !msg->content_type || !type)
        return -1;
    *type = *msg->content_type;
    return 0;
}

int rtsp_msg_set_content_type(rtsp_msg_s *msg, int type)
{
    if (!msg)
        return -1;
    ALLOC_FIELD(msg, content_type, rtsp_msg_content_type_s);
    *msg->content_type = type;
    return 0;
}

int rtsp_msg_get_content_length(const rtsp_msg_s *msg, int *length)
{
    if (!msg || !msg->content_length || !length)
        return -1;
    *length = (int)*msg->content_length;
    return 0;
}

/* A negative length is refused because the field is unsigned and would turn it into a huge size.
   The body is not touched, so the two have to be set consistently. */
int rtsp_msg_set_content_length(rtsp_msg_s *msg, int length)
{
    if (!msg || length < 0)
        return -1;
    ALLOC_FIELD(msg, content_length, rtsp_msg_content_length_s);
    *msg->content_length = (uint32_t)length;
    return 0;
}

/* Copies at most len - 1 characters and terminates them, so a short buffer receives cut text and
   still a return of 0. */
#define TEXT_GETTER(name, field, member)                                    \
    int rtsp_msg_get_##name(const rtsp_msg_s *msg, char *out, int len)      \
    {                                                                       \
        if (!msg || !msg->field || !out || len <= 0)                        \
            return -1;                                                      \
        copy_text(out, len, msg->field->member);                            \
        return 0;                                                           \
    }

/* The fallback replaces a NULL text; an empty string is stored as given. */
#define TEXT_ACCESSORS(name, field, type, member, fallback)                 \
    TEXT_GETTER(name, field, member)                                        \
    int rtsp_msg_set_##name(rtsp_msg_s *msg, const char *text)              \
    {                                                                       \
        if (!msg)                                                           \
            return -1;                                                      \
        ALLOC_FIELD(msg, field, type);                                      \
        copy_text(msg->field->member, sizeof msg->field->member, text ? text : fallback); \
        return 0;                                                           \
    }

TEXT_ACCESSORS(user_agent, user_agent, rtsp_msg_user_agent_s, agent, "rtsp_msg_user_agent")
TEXT_ACCESSORS(server, server, rtsp_msg_server_s, server, "rtsp_msg_server")

TEXT_GETTER(date, date, http_date)

int rtsp_msg_set_date(rtsp_msg_s *msg, const char *date)
{
    /* Declared outside the block below because date may point to it until the final copy. */
    char now[32];
    if (!msg)
        return -1;
    ALLOC_FIELD(msg, date, rtsp_msg_date_s);
    if (!date) {
        time_t t = time(NULL);
        /* ctime_r needs 26 bytes: 24 characters of date, a newline and the NUL. */
        char tmp[26];
        copy_text(now, sizeof now, ctime_r(&t, tmp));
        /* Ends the text at the newline from ctime_r; left in, it would break the header line in
           two. */
        for (char *p = now; *p; p++)
            if (!isprint((unsigned char)*p)) {
                *p = '\0';
                break;
            }
        date = now;
    }
    copy_text(msg->date->http_date, sizeof msg->date->http_date, date);
    return 0;
}

/* Describes RTP over UDP. A negative port means "not known yet" and leaves that parameter out of
   the header. */
int rtsp_msg_set_transport_udp(rtsp_msg_s *msg, uint32_t ssrc, int client_port, int server_port)
{
    if (!msg)
        return -1;
    ALLOC_FIELD(msg, transport, rtsp_msg_transport_s);
    rtsp_msg_transport_s *t = msg->transport;
    t->type = RTSP_MSG_TRANSPORT_RTP_AVP;
    /* Assigned, not or-ed, so flags from an earlier transport, such as the interleaved one, are
       gone and their stale values are not written. */
    t->flags = RTSP_MSG_TRANSPORT_FLAG_SSRC | RTSP_MSG_TRANSPORT_FLAG_UNICAST;
    t->ssrc = ssrc;
    if (client_port >= 0) {
        t->client_port = (uint16_t)client_port;
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_CLIENT_PORT;
    }
    if (server_port >= 0) {
        t->server_port = (uint16_t)server_port;
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_SERVER_PORT;
    }
    return 0;
}

int rtsp_msg_set_transport_tcp(rtsp_msg_s *msg, uint32_t ssrc, int interleaved)
{
    if (!msg)
        return -1;
    ALLOC_FIELD(msg, transport, rtsp_msg_transport_s);
    rtsp_msg_transport_s *t = msg->transport;
    t->type = RTSP_MSG_TRANSPORT_RTP_AVP_TCP;
    t->flags = RTSP_MSG_TRANSPORT_FLAG_SSRC;
    t->ssrc = ssrc;
    /* Channel 0 is valid, so the test is for negative values: 0 is written as "interleaved=0-1". */
    if (interleaved >= 0) {
        t->interleaved = (uint8_t)interleaved;
        t->flags |= RTSP_MSG_TRANSPORT_FLAG_INTERLEAVED;
    }
    return 0;
}
