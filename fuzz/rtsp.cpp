// RTSP requests as the camera's server reads them: bytes pile up in a buffer of the
// connection's size, whole messages are taken off its front.
#include <cstring>

#include "fuzz_support.h"
#include "rtsp_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char buffer[RTSP_MSG_MAX_FRAME_SIZE + 1];
    int length = 0;
    size_t offered = 0;
    for (;;) {
        // Arrives in pieces of up to 200 bytes, as over a socket.
        size_t room = sizeof buffer - 1 - size_t(length);
        size_t n = std::min({room, size - offered, size_t(200)});
        std::memcpy(buffer + length, data + offered, n);
        offered += n;
        length += int(n);
        buffer[length] = '\0';
        if (length == 0) return 0;

        rtsp_msg_s msg;
        rtsp_msg_init(&msg);
        int taken = rtsp_msg_parse_from_array(&msg, buffer, length);
        if (taken > length) std::abort();
        if (taken > 0) {
            char out[RTSP_MSG_MAX_FRAME_SIZE + 1];
            (void)rtsp_msg_build_to_array(&msg, out, sizeof out);
            uint32_t value;
            char text[64];
            int type;
            (void)rtsp_msg_get_cseq(&msg, &value);
            (void)rtsp_msg_get_session(&msg, &value);
            (void)rtsp_msg_get_accept(&msg, &value);
            (void)rtsp_msg_get_user_agent(&msg, text, sizeof text);
            (void)rtsp_msg_get_content_type(&msg, &type);
            (void)rtsp_msg_get_content_length(&msg, &type);
        }
        rtsp_msg_free(&msg);
        if (taken < 0) return 0;
        if (taken == 0) {
            if (offered == size || length == int(sizeof buffer) - 1) return 0;
            continue;
        }
        std::memmove(buffer, buffer + taken, size_t(length - taken));
        length -= taken;
        if (offered == size && length == 0) return 0;
    }
}
