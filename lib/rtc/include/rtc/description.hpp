// A session description (SDP): the offer this side makes and the answer it reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rtc {

// Holds one session description as plain data: session-wide fields (type, DTLS role, ICE
// credentials, fingerprint, candidates) and an ordered list of sections, each a Media or an
// Application. An object is filled either by parsing text or by default construction followed by
// the setters, addMedia and addApplication; generateSdp turns it back into text. Sections share
// the Entry base, whose virtual hooks let each kind supply its own m= line and attribute lines.
// The class has no lock, so callers sharing one object between threads must serialise access.
class Description {
public:
    enum class Type { Unspec, Offer, Answer, Pranswer, Rollback };
    // Who starts the DTLS handshake: Active sends the first message, Passive waits for it, and
    // ActPass leaves the choice to the answerer.
    enum class Role { ActPass, Passive, Active };
    // Seen from the side the description belongs to, so a SendOnly offer is matched by a RecvOnly
    // answer.
    enum class Direction { SendOnly, RecvOnly, SendRecv, Inactive, Unknown };

    // Parses the text; throws std::invalid_argument when it is not SDP.
    Description(const std::string& sdp, Type type = Type::Unspec);
    Description(const std::string& sdp, const std::string& typeString);

    Type type() const { return m_type; }
    std::string typeString() const;
    static std::string typeToString(Type type);
    static Type stringToType(const std::string& text);
    Role role() const { return m_role; }
    std::optional<std::string> iceUfrag() const { return m_iceUfrag; }
    std::optional<std::string> icePwd() const { return m_icePwd; }
    std::optional<std::string> fingerprint() const { return m_fingerprint; }
    // Candidate lines without the "a=" prefix, in order.
    const std::vector<std::string>& candidates() const { return m_candidates; }
    bool ended() const { return m_ended; }

    std::string generateSdp(const std::string& eol = "\r\n") const;
    // Implicit, so a Description can be passed wherever a std::string is expected; every
    // conversion builds the text again, with CRLF line ends.
    operator std::string() const { return generateSdp(); }

    class Entry {
    public:
        Entry(std::string type, std::string mid, Direction direction);
        // Declaring the destructor suppresses Entry's implicit move, so moving a Media or
        // Application copies these base strings and attributes, while the derived class's own
        // vectors still move.
        virtual ~Entry() = default;
        const std::string& type() const { return m_type; }
        const std::string& mid() const { return m_mid; }
        Direction direction() const { return m_direction; }
        void setDirection(Direction direction) { m_direction = direction; }
        // Extra attribute lines, without "a=".
        void addAttribute(std::string attribute) { m_attributes.push_back(std::move(attribute)); }
        const std::vector<std::string>& attributes() const { return m_attributes; }

    protected:
        friend class Description;
        virtual std::string description() const;  // the m= line after "m="
        // Appends to `out` with the caller's line ending, so all sections can share one buffer and
        // one `eol`.
        virtual void appendLines(std::string& out, const std::string& eol) const;
        std::string m_type;
        std::string m_mid;
        Direction m_direction;
        std::vector<std::string> m_attributes;
    };

    class Application : public Entry {
    public:
        explicit Application(std::string mid = "data");
        uint16_t sctpPort() const { return m_sctpPort; }
        void setSctpPort(uint16_t port) { m_sctpPort = port; }
        size_t maxMessageSize() const { return m_maxMessageSize; }
        void setMaxMessageSize(size_t size) { m_maxMessageSize = size; }

    protected:
        std::string description() const override;
        void appendLines(std::string& out, const std::string& eol) const override;

    private:
        // Friendship is not inherited, so Entry's declaration does not open this class's private
        // fields or protected overrides to Description.
        friend class Description;
        uint16_t m_sctpPort = 5000;
        // In bytes: 256 * 1024, that is 256 KiB.
        size_t m_maxMessageSize = 262144;
    };

    class Media : public Entry {
    public:
        Media(std::string type, std::string mid, Direction direction);

        // One payload type with its attributes; in SDP terms "opus/48000/2" has format "opus",
        // clock rate 48000 and encoding parameters "2".
        struct RtpMap {
            int payloadType = 0;
            std::string format;
            int clockRate = 0;
            std::string encParams;
            std::vector<std::string> rtcpFbs;
            std::vector<std::string> fmtps;
        };

        void addRtpMap(RtpMap map);
        // Refers to the vector inside this object: adding another map may reallocate it and
        // invalidate references to its elements.
        const std::vector<RtpMap>& rtpMaps() const { return m_rtpMaps; }
        // Announces a sending source with its cname, media stream id and track id.
        void addSSRC(uint32_t ssrc, std::optional<std::string> name,
                     std::optional<std::string> msid = std::nullopt,
                     std::optional<std::string> trackId = std::nullopt);
        std::vector<uint32_t> getSSRCs() const;
        bool hasSSRC(uint32_t ssrc) const;

    protected:
        std::string description() const override;
        void appendLines(std::string& out, const std::string& eol) const override;

    private:
        friend class Description;
        struct Ssrc {
            uint32_t ssrc;
            std::optional<std::string> name, msid, trackId;
        };
        std::vector<RtpMap> m_rtpMaps;
        std::vector<Ssrc> m_ssrcs;
    };

    class Audio : public Media {
    public:
        explicit Audio(std::string mid = "audio", Direction direction = Direction::SendOnly);
        void addAudioCodec(int payloadType, std::string codec,
                           std::optional<std::string> profile = std::nullopt);
        // The default profile applies only when the argument is left out; passing std::nullopt
        // explicitly hands over no profile.
        void addOpusCodec(int payloadType,
                          std::optional<std::string> profile = "minptime=10;useinbandfec=1");
    };

    class Video : public Media {
    public:
        explicit Video(std::string mid = "video", Direction direction = Direction::SendOnly);
        // Without a profile, H264 gets the parameters every browser decodes
        // (packetization mode 1, constrained baseline).
        void addVideoCodec(int payloadType, std::string codec,
                           std::optional<std::string> profile = std::nullopt);
    };

    using EntryVariant = std::variant<Media, Application>;

    // Taking Media by value slices an Audio or Video down to its Media part. That loses nothing
    // while those classes only add helper methods; a field or override added to them would not
    // survive here.
    int addMedia(Media media);
    int addApplication(Application application);
    int mediaCount() const { return int(m_entries.size()); }
    // The index is checked by at(), which throws std::out_of_range; a negative index such as -1
    // becomes a huge size_t and throws as well.
    const EntryVariant& entry(int index) const { return m_entries.at(size_t(index)); }
    bool hasApplication() const;
    // The application (data) section's SCTP port and size limit, when present.
    std::optional<uint16_t> sctpPort() const;
    std::optional<size_t> maxMessageSize() const;

    // Fields set by the peer connection while making its offer.
    void setType(Type type) { m_type = type; }
    void setRole(Role role) { m_role = role; }
    void setIceCredentials(std::string ufrag, std::string pwd);
    void setFingerprint(std::string fingerprint) { m_fingerprint = std::move(fingerprint); }
    // Appends without looking for duplicates, and leaves the end mark as it is even after
    // endCandidates().
    void addCandidate(std::string candidate) { m_candidates.push_back(std::move(candidate)); }
    void endCandidates() { m_ended = true; }
    // Drops the end mark together with the list, so an emptied list does not still count as
    // complete.
    void clearCandidates() { m_candidates.clear(); m_ended = false; }

    Description() = default;

private:
    Type m_type = Type::Unspec;
    Role m_role = Role::ActPass;
    // Mutable, so const methods are able to change it; do not assume that const calls on one
    // object are independent across threads.
    mutable std::string m_sessionId;
    std::optional<std::string> m_iceUfrag, m_icePwd, m_fingerprint;
    std::vector<std::string> m_candidates;
    bool m_ended = false;
    std::vector<EntryVariant> m_entries;
};

std::ostream& operator<<(std::ostream& out, const Description& description);
std::ostream& operator<<(std::ostream& out, Description::Type type);

}  // namespace rtc
