// The kit's HTTPS test server (tests/kit/httpsserver.py) driven from a unit test: a
// subprocess in a throwaway folder, its routes and recorded requests. Needs the
// definitions VANTOR_SOURCE_DIR and VANTOR_PYTHON3.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kit {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One kit server in a folder of its own; stopped and removed with the object.
class KitServer {
public:
    explicit KitServer(std::vector<std::string> flags = {}) {
        char tmpl[] = "/tmp/kit-https-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        m_dir = tmpl;
        std::vector<std::string> args = {VANTOR_PYTHON3,
                                          VANTOR_SOURCE_DIR "/tests/kit/httpsserver.py", "--dir",
                                          m_dir.string()};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string log = (m_dir / "server.log").string();
        posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        const int rc = posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) throw std::runtime_error("cannot start the kit server");
        // Certificates are made on first start; the bound is generous on purpose.
        for (int i = 0; i < 1200 && m_port == 0; ++i) {
            const std::string p = readFile(m_dir / "port");
            if (!p.empty()) m_port = std::stoi(p);
            else std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (m_port == 0) throw std::runtime_error("kit server did not listen: " + readFile(log));
    }
    ~KitServer() {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    std::string url(const std::string& host = "localhost", bool tls = true) const {
        return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(m_port);
    }
    std::string caFile() const { return (m_dir / "ca.crt").string(); }
    // The server's folder: files named by "file" routes are found here.
    const fs::path& dir() const { return m_dir; }

    void routes(const json& r) {
        std::ofstream(m_dir / "routes.json.tmp") << r.dump();
        fs::rename(m_dir / "routes.json.tmp", m_dir / "routes.json");
    }
    std::vector<json> requests() const {
        std::vector<json> out;
        std::istringstream in(readFile(m_dir / "requests.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(json::parse(line));
        return out;
    }

private:
    fs::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

// Lower-cased names of the headers a recorded request carried.
inline std::map<std::string, std::string> headersOf(const json& request) {
    std::map<std::string, std::string> out;
    for (const auto& h : request["headers"]) {
        std::string k = h[0].get<std::string>();
        for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[k] = h[1].get<std::string>();
    }
    return out;
}

}  // namespace kit
