// The server in this process, with raw sockets and real ffmpeg/ffprobe as clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rk_mpi_mb.h"
#include "rk_mpi_sys.h"
#include "rk_mpi_venc.h"
#include "rtsp_server.h"

// POSIX leaves this declaration to the program; spawn() hands it to posix_spawnp so that the
// ffmpeg children inherit the environment of the test.
extern char** environ;

namespace {

// Both sizes are multiples of 16, so the 16-pixel squares drawn by encode_frames end on the
// picture edges: 20 across and 15 down.
constexpr int W = 320;
constexpr int H = 240;

// Access units of a moving picture encoded by the media interface.
std::vector<std::vector<uint8_t>> encode_frames(RK_CODEC_ID_E codec, int count, VENC_CHN chn)
{
    std::vector<std::vector<uint8_t>> out;
    RK_MPI_SYS_Init();
    MB_POOL_CONFIG_S cfg{};
    // Three bytes per BGR888 pixel, 320 * 240 * 3 = 230400 in all. One block is enough because the
    // loop below takes the stream of a picture before it draws the next one into the same memory.
    cfg.u64MBSize = W * H * 3;
    cfg.u32MBCnt = 1;
    MB_POOL pool = RK_MPI_MB_CreatePool(&cfg);
    MB_BLK blk = RK_MPI_MB_GetMB(pool, W * H * 3, 1);
    VENC_CHN_ATTR_S a{};
    a.stVencAttr.enType = codec;
    a.stVencAttr.enPixelFormat = RK_FMT_BGR888;
    a.stVencAttr.u32Profile = codec == RK_VIDEO_ID_AVC ? H264E_PROFILE_MAIN : H265E_PROFILE_MAIN;
    a.stVencAttr.u32PicWidth = a.stVencAttr.u32VirWidth = W;
    a.stVencAttr.u32PicHeight = a.stVencAttr.u32VirHeight = H;
    a.stVencAttr.u32BufSize = W * H * 3 / 2;
    a.stVencAttr.u32StreamBufCnt = 2;
    a.stRcAttr.enRcMode = codec == RK_VIDEO_ID_AVC ? VENC_RC_MODE_H264CBR : VENC_RC_MODE_H265CBR;
    // A group of one picture makes each access unit decodable on its own. The Decode test depends
    // on this, as its client may join at any picture and must still get the same frames.
    a.stRcAttr.stH264Cbr.u32Gop = 1;
    a.stRcAttr.stH264Cbr.u32BitRate = 4000;
    // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
    // function that returns a vector.
    EXPECT_EQ(RK_MPI_VENC_CreateChn(chn, &a), RK_SUCCESS);
    VENC_RECV_PIC_PARAM_S r{-1};
    RK_MPI_VENC_StartRecvFrame(chn, &r);
    VIDEO_FRAME_INFO_S f{};
    f.stVFrame.pMbBlk = blk;
    f.stVFrame.u32Width = f.stVFrame.u32VirWidth = W;
    f.stVFrame.u32Height = f.stVFrame.u32VirHeight = H;
    f.stVFrame.enPixelFormat = RK_FMT_BGR888;
    VENC_PACK_S pack{};
    VENC_STREAM_S st{};
    // The caller supplies the pack: GetStream fills it through this pointer, and the loop then
    // reads the block and length from pack itself.
    st.pstPack = &pack;
    auto* px = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(blk));
    for (int n = 0; n < count; n++) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++) {
                uint8_t* p = px + (y * W + x) * 3;
                // All three channels depend on n, so successive pictures differ and a frame can be
                // told from its neighbours by hash. The casts wrap: x = 100 with n = 10 gives 200
                // + 90 = 290, stored as 34.
                p[0] = static_cast<uint8_t>(x * 2 + n * 9);
                p[1] = static_cast<uint8_t>(y + n * 4);
                p[2] = static_cast<uint8_t>(((x / 16 + y / 16 + n) % 2) * 200);
            }
        EXPECT_EQ(RK_MPI_VENC_SendFrame(chn, &f, -1), RK_SUCCESS);
        // Send and get are paired, one stream for each picture, so out[n] is the access unit of
        // picture n.
        EXPECT_EQ(RK_MPI_VENC_GetStream(chn, &st, -1), RK_SUCCESS);
        auto* d = static_cast<uint8_t*>(RK_MPI_MB_Handle2VirAddr(pack.pMbBlk));
        // The bytes are copied before ReleaseStream gives the packet back; the returned list does
        // not depend on the channel or the pool, which are both gone by then.
        out.emplace_back(d, d + pack.u32Len);
        RK_MPI_VENC_ReleaseStream(chn, &st);
    }
    // Taken down in the reverse order of the setup: the channel first, then the block, then the
    // pool the block came from.
    RK_MPI_VENC_StopRecvFrame(chn);
    RK_MPI_VENC_DestroyChn(chn);
    RK_MPI_MB_ReleaseMB(blk);
    RK_MPI_MB_DestroyPool(pool);
    return out;
}

// Owns one RTSP server with a single video session at /usb/0. The tests drive it from their own
// thread through pump() and frame(), so a test that waits for an answer must keep pumping instead
// of blocking on its socket.
struct Server {
    rtsp_server_handle srv = nullptr;
    rtsp_session_handle session = nullptr;
    int port = 0;
    uint64_t pts = 0;
    size_t next = 0;
    explicit Server(int codec)
    {
        signal(SIGPIPE, SIG_DFL);  // a send to a vanished client must not need SIGPIPE ignored
        std::mt19937 rng(std::random_device{}());
        // A port may be taken, so random ones from 20000 to 39999 are tried until the server
        // opens. After 200 failures srv is still null.
        for (int i = 0; i < 200 && !srv; i++) {
            port = 20000 + static_cast<int>(rng() % 20000);
            srv = rtsp_new_server(port);
        }
        session = rtsp_new_session(srv, "/usb/0");
        // No codec data is given here, so parameter sets can reach the session only through the
        // frames sent later.
        rtsp_set_video(session, codec, nullptr, 0);
        // The two clocks are read side by side to tie the media clock to NTP time.
        rtsp_set_video_ntp_offset(session, rtsp_clock_us(), rtsp_ntp_time_us());
    }
    ~Server() { rtsp_close_server(srv); }
    void pump(int rounds = 1)
    {
        for (int i = 0; i < rounds; i++)
            rtsp_do_event(srv);
    }
    // sends the next access unit of the list, round and round
    void frame(const std::vector<std::vector<uint8_t>>& aus)
    {
        // The position lives in the struct and not in the call, so a later call goes on where the
        // last one stopped: with 8 units, the ninth call sends unit 0 again.
        const auto& au = aus[next++ % aus.size()];
        rtsp_tx_video(session, au.data(), static_cast<int>(au.size()), pts);
        // About 30 pictures a second, in microseconds: 0, 33333, 66666 and so on. The time keeps
        // rising when the list starts over, so a client sees one continuous stream.
        pts += 33333;
        rtsp_do_event(srv);
    }
};

// A TCP client on loopback. Bytes received beyond the current response stay in the member buffer
// for the next call of response(), which is how two answers arriving in one read are told apart.
struct Client {
    int fd = -1;
    std::string in;
    explicit Client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~Client()
    {
        // A test that closes the socket itself sets fd to -1, which keeps this from closing a
        // descriptor number that may have been reused.
        if (fd >= 0)
            close(fd);
    }
    // SIGPIPE has its default action in these tests, so without MSG_NOSIGNAL a connection closed
    // by the server would kill the process instead of failing the assertion.
    void send_text(const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
    // the next whole response, pumping the server meanwhile; skips "$" frames
    std::string response(Server& s)
    {
        // At 500 microseconds for each idle round this gives up after about 10 seconds without a
        // complete response.
        for (int i = 0; i < 20000; i++) {
            // Uses up what is already buffered before reading more; each break means that the data
            // so far is incomplete.
            for (;;) {
                if (!in.empty() && in[0] == '$') {
                    if (in.size() < 4)
                        break;
                    // The length is big-endian and excludes the four header bytes: 0x05 0x78 is
                    // 1400, so 1404 bytes are dropped. The casts matter where char is signed,
                    // since a byte above 0x7F would otherwise become negative.
                    size_t len = static_cast<size_t>(static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]));
                    if (in.size() < len + 4)
                        break;
                    in.erase(0, len + 4);
                    continue;
                }
                size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos)
                    break;
                size_t total = end + 4;
                // The header counts only when it lies before the blank line of this response; a
                // later match belongs to the next response in the buffer. The 16 is the length of
                // "Content-Length: ".
                size_t cl = in.find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    total += std::stoul(in.substr(cl + 16));
                if (in.size() < total)
                    break;
                std::string r = in.substr(0, total);
                in.erase(0, total);
                return r;
            }
            // The server runs on this same thread, so it has to be pumped before an answer can be
            // there to read. For the same reason recv must not block.
            s.pump();
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                in.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                return "<closed>";
            else
                usleep(500);
        }
        // Like "<closed>", this can never equal an RTSP status line, so a failed comparison prints
        // what went wrong.
        return "<timeout>";
    }
};

std::string status(const std::string& r)
{
    // Without a line end find gives npos and the whole text comes back, which lets "<closed>" and
    // "<timeout>" pass through unchanged.
    return r.substr(0, r.find("\r\n"));
}

std::string header(const std::string& r, const std::string& name)
{
    // The leading line end makes the name match only at the start of a line, and so never on the
    // status line. A missing header gives an empty string.
    size_t p = r.find("\r\n" + name + ": ");
    if (p == std::string::npos)
        return "";
    // The 4 covers the line end before the name and the ": " after it; for CSeq the value starts 8
    // characters after the match.
    p += name.size() + 4;
    return r.substr(p, r.find("\r\n", p) - p);
}

std::string req(const std::string& method, const std::string& url, int cseq, const std::string& extra = "")
{
    // Each line in extra must bring its own line end, because the last one added here is the blank
    // line that closes the request.
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// Walks one connection through the session states and checks the status of each request, right or
// wrong for its state.
TEST(Server, RequestStatesAndSessions)
{
    Server s(RTSP_CODEC_ID_VIDEO_H264);
    ASSERT_NE(s.srv, nullptr);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/usb/0";
    Client c(s.port);
    // two requests in one segment are both answered
    c.send_text(req("OPTIONS", "*", 1) + req("DESCRIBE", url, 2, "Accept: application/sdp\r\n"));
    std::string r1 = c.response(s);
    EXPECT_EQ(status(r1), "RTSP/1.0 200 OK");
    EXPECT_EQ(header(r1, "Public"), "OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN");
    std::string r2 = c.response(s);
    EXPECT_EQ(status(r2), "RTSP/1.0 200 OK");
    EXPECT_EQ(header(r2, "CSeq"), "2");
    EXPECT_NE(r2.find("a=control:" + url + "/track1\r\n"), std::string::npos) << r2;

    // The steps share one connection, so their order is part of the test. PLAY before SETUP is
    // refused for its state with 455; after the successful SETUP the same request gets as far as
    // the session check and fails with 454, for a wrong id as for none. The two-byte body of
    // ANNOUNCE must be consumed too, or it would run into the next request.
    struct Step {
        std::string request;
        std::string status;
    } steps[] = {
        {req("OPTIONS", "rtsp://127.0.0.1/other", 11), "RTSP/1.0 451 Invalid parameter"},
        {"ANNOUNCE " + url + " RTSP/1.0\r\nCSeq: 10\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi", "RTSP/1.0 415 Unsupported Media Type"},
        {req("PLAY", url, 3), "RTSP/1.0 455 Method Not Valid In This State"},
        {req("DESCRIBE", url, 4), "RTSP/1.0 406 Not Acceptable"},
        {req("SETUP", url + "/track2", 5, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), "RTSP/1.0 461 Unsupported Transport"},
        {req("SETUP", url + "/track1", 6, "Transport: RTP/AVP/TCP;unicast\r\n"), "RTSP/1.0 461 Unsupported Transport"},
        {req("SETUP", url + "/track1", 7, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), "RTSP/1.0 200 OK"},
        {req("PLAY", url, 8, "Session: 0BADBEEF\r\n"), "RTSP/1.0 454 Session Not Found"},
        {req("PLAY", url, 9), "RTSP/1.0 454 Session Not Found"},
    };
    std::string session;
    for (auto& st : steps) {
        const std::string& request = st.request;
        c.send_text(request);
        std::string r = c.response(s);
        EXPECT_EQ(status(r), st.status) << request;
        // rfind with position 0 is a prefix test. One SETUP step is expected to succeed, and its
        // id is kept for the TEARDOWN below.
        if (request.rfind("SETUP", 0) == 0 && status(r) == "RTSP/1.0 200 OK") {
            session = header(r, "Session");
            EXPECT_EQ(session.size(), 8u);
            EXPECT_NE(header(r, "Transport").find(";interleaved=0-1"), std::string::npos);
        }
    }
    c.send_text(req("TEARDOWN", url, 12, "Session: " + session + "\r\n"));
    EXPECT_EQ(status(c.response(s)), "RTSP/1.0 200 OK");
    // back in init: a new SETUP gets a new session id
    c.send_text(req("SETUP", url + "/track1", 13, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    std::string again = c.response(s);
    EXPECT_EQ(status(again), "RTSP/1.0 200 OK");
    // The id of the session torn down must not come back for the new one.
    EXPECT_NE(header(again, "Session"), session);
    EXPECT_FALSE(header(again, "Session").empty());
}

TEST(Server, RefusesWhatCanNeverFitAndStaysUp)
{
    Server s(RTSP_CODEC_ID_VIDEO_H264);
    // Two impossible body lengths, a "$" frame announcing 0x0800 = 2048 bytes, and a header line
    // of 1100 characters that never ends. The frame needs the explicit length 4, since its zero
    // bytes would otherwise end the string after "$".
    const std::string hostile[] = {
        req("ANNOUNCE", "rtsp://h/usb/0", 1, "Content-Length: 4294967295\r\n"),
        req("ANNOUNCE", "rtsp://h/usb/0", 1, "Content-Length: -5\r\n"),
        std::string("$\x00\x08\x00", 4) + "xxxx",
        "OPTIONS rtsp://h/usb/0 RTSP/1.0\r\nX-Pad: " + std::string(1100, 'p'),
    };
    // A new connection for each input, because the expected reaction is that the server closes it.
    for (const auto& h : hostile) {
        Client c(s.port);
        c.send_text(h);
        EXPECT_EQ(c.response(s), "<closed>");
    }
    // A normal request on a fresh connection shows that the refusals did not stop the server.
    Client ok(s.port);
    ok.send_text(req("OPTIONS", "rtsp://h/usb/0", 1));
    EXPECT_EQ(status(ok.response(s)), "RTSP/1.0 200 OK");
}

// A full server gives a new connection the place of the one quiet longest, never a
// playing client's.
TEST(Server, FullServerMakesRoomFromTheQuietestIdleClient)
{
    Server s(RTSP_CODEC_ID_VIDEO_H264);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/usb/0";
    Client player(s.port);
    player.send_text(req("SETUP", url + "/track1", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
    const std::string session = header(player.response(s), "Session");
    ASSERT_FALSE(session.empty());
    player.send_text(req("PLAY", url, 2, "Session: " + session + "\r\n"));
    ASSERT_EQ(status(player.response(s)), "RTSP/1.0 200 OK");

    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 63; i++) {
        idle.push_back(std::make_unique<Client>(s.port));
        idle.back()->send_text(req("OPTIONS", url, 1));
        ASSERT_EQ(status(idle.back()->response(s)), "RTSP/1.0 200 OK") << i;
    }
    Client late(s.port);
    late.send_text(req("OPTIONS", url, 1));
    EXPECT_EQ(status(late.response(s)), "RTSP/1.0 200 OK");

    char byte;
    ssize_t n = recv(idle.front()->fd, &byte, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << errno;
    player.send_text(req("OPTIONS", url, 3, "Session: " + session + "\r\n"));
    EXPECT_EQ(status(player.response(s)), "RTSP/1.0 200 OK");
    idle.back()->send_text(req("OPTIONS", url, 2));
    EXPECT_EQ(status(idle.back()->response(s)), "RTSP/1.0 200 OK");
}

// UDP client from raw sockets: the marker bit closes each access unit only, and the
// RTP payloads put back together are the access units sent.
TEST(Server, UdpPacketsAndMarker)
{
    // The last argument is the encoder channel; each test that encodes uses its own number.
    auto aus = encode_frames(RK_VIDEO_ID_AVC, 4, 11);
    Server s(RTSP_CODEC_ID_VIDEO_H264);
    int rtp = -1;
    int rtcp = -1;
    int cport = 0;
    // RTP takes an even port and RTCP the odd one after it, so both binds must succeed as a pair.
    // If either fails, both sockets are closed and the next pair is tried.
    for (int p = 30000; p < 40000 && rtcp < 0; p += 2) {
        rtp = socket(AF_INET, SOCK_DGRAM, 0);
        rtcp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(p));
        bool ok = bind(rtp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        a.sin_port = htons(static_cast<uint16_t>(p + 1));
        ok = ok && bind(rtcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (ok) {
            cport = p;
            break;
        }
        close(rtp);
        close(rtcp);
        rtp = rtcp = -1;
    }
    ASSERT_GT(cport, 0);
    // All frames are sent before the first read, so the packets have to wait in this socket; 4 <<
    // 20 asks for 4 MiB.
    int rcv = 4 << 20;
    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/usb/0";
    Client c(s.port);
    c.send_text(req("SETUP", url + "/track1", 1, "Transport: RTP/AVP;unicast;client_port=" + std::to_string(cport) + "-" + std::to_string(cport + 1) + "\r\n"));
    std::string r = c.response(s);
    ASSERT_EQ(status(r), "RTSP/1.0 200 OK");
    c.send_text(req("PLAY", url, 2, "Session: " + header(r, "Session") + "\r\n"));
    ASSERT_EQ(status(c.response(s)), "RTSP/1.0 200 OK");
    for (size_t i = 0; i < aus.size(); i++)
        s.frame(aus);
    std::vector<uint8_t> got;
    std::vector<std::vector<uint8_t>> units;
    int expect_seq = -1;
    // Puts the packets back together into NAL units with 4-byte start codes, and the NAL units
    // into access units.
    for (int tries = 0; units.size() < aus.size() && tries < 20000; tries++) {
        uint8_t pkt[2048];
        ssize_t n = recv(rtp, pkt, sizeof pkt, MSG_DONTWAIT);
        if (n < 0) {
            s.pump();
            usleep(200);
            continue;
        }
        // A 12-byte RTP header and at least one byte of payload.
        ASSERT_GE(n, 13);
        int seq = pkt[2] << 8 | pkt[3];
        if (expect_seq >= 0) {
            // The first sequence number may be anything, after which each must follow the last;
            // the mask lets 65535 be followed by 0.
            EXPECT_EQ(seq, (expect_seq + 1) & 0xFFFF);
        }
        expect_seq = seq;
        const uint8_t* pl = pkt + 12;
        size_t len = static_cast<size_t>(n) - 12;
        int type = pl[0] & 0x1F;
        // Type 28 is a fragment (FU-A); other types are taken as a whole NAL unit.
        if (type == 28) {
            if (pl[1] & 0x80) {
                got.insert(got.end(), {0, 0, 0, 1});
                // The start fragment carries the NAL header in two parts: the top three bits in
                // the first byte and the type in the second. 0x7C and 0x85 give 0x60 | 0x05 =
                // 0x65, an IDR slice.
                got.push_back(static_cast<uint8_t>((pl[0] & 0xE0) | (pl[1] & 0x1F)));
            }
            got.insert(got.end(), pl + 2, pl + len);
        } else {
            got.insert(got.end(), {0, 0, 0, 1});
            got.insert(got.end(), pl, pl + len);
        }
        // The marker bit ends an access unit. A marker on an earlier NAL unit would split the unit
        // in two and fail the comparison below.
        if (pkt[1] & 0x80) {
            units.push_back(got);
            got.clear();
        }
    }
    ASSERT_EQ(units.size(), aus.size());
    for (size_t i = 0; i < aus.size(); i++) {
        // x264 writes 4-byte start codes for the first units and 3-byte ones later:
        // compare the NAL payloads without start codes
        auto strip = [](const std::vector<uint8_t>& v) {
            std::vector<uint8_t> o;
            for (size_t k = 0; k < v.size(); k++) {
                if (k + 2 < v.size() && v[k] == 0 && v[k + 1] == 0 && v[k + 2] == 1) {
                    // One less than the length of the start code, as the loop adds the last step.
                    k += 2;
                    o.push_back(0xFF);
                    continue;
                }
                if (k + 3 < v.size() && v[k] == 0 && v[k + 1] == 0 && v[k + 2] == 0 && v[k + 3] == 1) {
                    k += 3;
                    o.push_back(0xFF);
                    continue;
                }
                o.push_back(v[k]);
            }
            return o;
        };
        EXPECT_EQ(strip(units[i]), strip(aus[i])) << "access unit " << i;
    }
    uint8_t sr[256];
    ssize_t n = -1;
    for (int tries = 0; tries < 20000 && n < 0; tries++) {
        n = recv(rtcp, sr, sizeof sr, MSG_DONTWAIT);
        if (n < 0)
            usleep(200);
    }
    // A sender report without report blocks: 8 bytes of header and SSRC plus 20 of sender
    // information. Its packet type is 200.
    ASSERT_EQ(n, 28);
    EXPECT_EQ(sr[1], 200);
    close(rtp);
    close(rtcp);
}

// A client that stops reading gets whole "$" frames once it reads again, and one that
// vanishes leaves the server serving the next (SIGPIPE stays at its default here).
TEST(Server, SlowAndVanishingTcpReaders)
{
    auto aus = encode_frames(RK_VIDEO_ID_AVC, 8, 12);
    Server s(RTSP_CODEC_ID_VIDEO_H264);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/usb/0";
    // Round 0 is the client that vanishes and round 1 the one that reads late, on the same server,
    // so the second also shows that the first did no harm.
    for (int round = 0; round < 2; round++) {
        Client c(s.port);
        // A small receive buffer makes the unread stream back up into the server sooner.
        int small = 4096;
        setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        c.send_text(req("SETUP", url + "/track1", 1, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"));
        std::string r = c.response(s);
        ASSERT_EQ(status(r), "RTSP/1.0 200 OK");
        c.send_text(req("PLAY", url, 2, "Session: " + header(r, "Session") + "\r\n"));
        ASSERT_EQ(status(c.response(s)), "RTSP/1.0 200 OK");
        for (int i = 0; i < 60; i++)
            s.frame(aus);  // far more than the socket buffers hold
        if (round == 0) {
            close(c.fd);  // vanishes with data in flight
            c.fd = -1;
            // These frames go out after the close, when a send that raises SIGPIPE would end the
            // test process.
            for (int i = 0; i < 20; i++)
                s.frame(aus);
            continue;
        }
        // now read everything: every byte belongs to a whole "$" frame
        std::string in;
        int frames = 0;
        int idle = 0;
        // Stops after 2000 empty reads in a row, at least 0.4 seconds of silence.
        while (idle < 2000) {
            char buf[65536];
            ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                in.append(buf, static_cast<size_t>(n));
                idle = 0;
            } else {
                s.pump();
                usleep(200);
                idle++;
            }
            while (in.size() >= 4) {
                ASSERT_EQ(in[0], '$') << "after " << frames << " frames";
                // Channels 0 and 1 are those asked for in SETUP, RTP and RTCP.
                ASSERT_TRUE(in[1] == 0 || in[1] == 1);
                size_t len = static_cast<size_t>(static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]));
                if (in.size() < len + 4)
                    break;
                if (in[1] == 0) {
                    // Each RTP packet starts with 0x80, version 2 with no flags set; another value
                    // would mean that the framing has slipped.
                    EXPECT_EQ(static_cast<uint8_t>(in[4]), 0x80);
                }
                in.erase(0, len + 4);
                frames++;
            }
        }
        EXPECT_GT(frames, 50);
        // A frame cut short at the end would leave at least its four header bytes here.
        EXPECT_LT(in.size(), 4u);
    }
}

std::vector<std::string> md5s(const std::string& path)
{
    std::ifstream f(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line)) {
        // framemd5 writes its header lines with a leading '#'; the others describe one frame each,
        // with the hash after the last comma.
        if (line.empty() || line[0] == '#')
            continue;
        out.push_back(line.substr(line.rfind(',') + 1));
    }
    return out;
}

// Starts a program found through PATH and returns at once. The caller has to collect the child
// with waitpid.
pid_t spawn(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // The pointers lead into the strings of args, which outlive the call; exec-style argument
    // lists end with a null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // An empty standard input keeps the child from reading the terminal of the test.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// One combination to test: the codec as the encoder and as the server name it, the ffmpeg input
// format for the raw file, and the transport the client asks for.
struct RoundTrip {
    RK_CODEC_ID_E codec;
    int rtsp_codec;
    const char* raw_format;
    const char* transport;
};

class Decode : public ::testing::TestWithParam<RoundTrip> {};

// ffmpeg decodes the served stream into the same frames as the raw Annex B stream.
TEST_P(Decode, FfmpegFramesEqualTheRawStream)
{
    const RoundTrip& t = GetParam();
    auto aus = encode_frames(t.codec, 30, 13);
    // An array and not a pointer to the literal, since mkdtemp writes the final name over the X
    // characters.
    char dir[] = "/tmp/rtsp-rt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string raw = std::string(dir) + "/raw.es";
    {
        // The inner scope closes, and so flushes, the file before ffmpeg opens it.
        std::ofstream f(raw, std::ios::binary);
        for (auto& au : aus)
            f.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
    }
    std::string raw_md5 = std::string(dir) + "/raw.md5";
    pid_t p = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", t.raw_format, "-i", raw, "-f", "framemd5", raw_md5});
    int st = 0;
    waitpid(p, &st, 0);
    auto want = md5s(raw_md5);
    // One hash per access unit, which lets the index arithmetic at the end treat want as the list
    // being sent.
    ASSERT_EQ(want.size(), aus.size());

    Server s(t.rtsp_codec);
    for (int i = 0; i < 3; i++)
        s.frame(aus);  // parameter sets known before DESCRIBE
    std::string url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/usb/0";
    std::string probe_out = std::string(dir) + "/probe.txt";
    std::string got_md5 = std::string(dir) + "/got.md5";
    pid_t c = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-rtsp_transport", t.transport, "-i", url, "-frames:v", "20", "-f",
                     "framemd5", got_md5});
    bool done = false;
    // The client can only progress while this thread serves it, so the loop polls for its exit
    // instead of waiting. Each round sends one picture, about three times as fast as the
    // timestamps advance.
    for (int i = 0; i < 6000 && !done; i++) {  // about 60 s at most
        s.frame(aus);
        usleep(10000);
        done = waitpid(c, &st, WNOHANG) == c;
    }
    if (!done) {
        // The child is killed and then collected, so that a stuck client does not outlive the
        // test.
        kill(c, SIGKILL);
        waitpid(c, &st, 0);
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    auto got = md5s(got_md5);
    ASSERT_GE(got.size(), 10u);
    // every picture is an IDR: the decoded frames are a contiguous run of the raw ones
    size_t start = 0;
    while (start < want.size() && want[start] != got[0])
        start++;
    ASSERT_LT(start, want.size()) << "first frame not among the raw ones";
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], want[(start + i) % want.size()]) << "frame " << i;
    // An ASSERT that fails earlier leaves the function before this, so the files stay in the
    // directory.
    std::string cmd = "rm -rf '" + std::string(dir) + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Both codecs over both transports.
INSTANTIATE_TEST_SUITE_P(Clients, Decode,
                         ::testing::Values(RoundTrip{RK_VIDEO_ID_AVC, RTSP_CODEC_ID_VIDEO_H264, "h264", "udp"},
                                           RoundTrip{RK_VIDEO_ID_AVC, RTSP_CODEC_ID_VIDEO_H264, "h264", "tcp"},
                                           RoundTrip{RK_VIDEO_ID_HEVC, RTSP_CODEC_ID_VIDEO_H265, "hevc", "udp"},
                                           RoundTrip{RK_VIDEO_ID_HEVC, RTSP_CODEC_ID_VIDEO_H265, "hevc", "tcp"}));

}  // namespace
