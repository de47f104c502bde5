// The updater's steps and the status LED task that shows their progress.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "HttpClientI.h"
#include "vantor/led.h"

using FilesList = std::vector<std::pair<std::string, std::string>>;

// Progress values shown by the LED task.
enum FlashState : int64_t {
    kStateDone = 0,
    kStateChecking = 1,
    kStateErasing = 2,
    kStateWriting = 3,
    kStateDownloading = 4,
    kStateFailed = 254,
};

void setFlashState(int64_t state);

// 0 equal, 1 different or skipped with --force, 2 not hashable.
int check_md5(const std::string& path);
bool write_md5(const std::string& path);

class Updater {
public:
    using Wait = std::function<void(std::chrono::seconds)>;
    using ClientFactory = std::function<std::unique_ptr<HttpClientI>(const std::string& url)>;

    struct Paths {
        std::string unpackDir = "/firmware/tmp";
        std::string installRoot = "/";
        std::string mountFrom = "/mnt/from";
        std::string mountTo = "/mnt/to";
    };

    // Starts the LED task on `led` (none: no task).
    explicit Updater(std::shared_ptr<vantor::LedCtlI> led, Wait wait = defaultWait);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    int update_local_firmware(const std::string& mtdDevice, const std::string& imagePath);
    int update_files(const std::string& sourceDevice, const std::string& mtdDevice,
                     const FilesList& files);
    int update_remote(const std::string& url, const std::string& packagePath);
    int download_and_install(const std::string& url, const std::string& packagePath);

    // For tests: where packages are unpacked and installed, how the server is reached.
    void setPaths(Paths paths) { m_paths = std::move(paths); }
    void setClientFactory(ClientFactory factory) { m_clientFactory = std::move(factory); }

    static void defaultWait(std::chrono::seconds duration);
    static constexpr int kAttempts = 18;
    static constexpr uint64_t kFirmwareVersion = (1 << 16) | (6 << 8) | 4;

private:
    void ledTask(std::shared_ptr<vantor::LedCtlI> led);
    void run(const std::string& commandLine, const std::string& errorText);

    std::future<void> m_task;
    std::atomic<bool> m_running{true};
    Wait m_wait;
    Paths m_paths;
    ClientFactory m_clientFactory;
};
