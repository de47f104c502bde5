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
#include "PackageDownload.h"
#include "vantor/led.h"
#include "vantor/parameters.h"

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

// How long one tool of the updater (a copy or unpack of a large package on slow
// flash included) may run before it is killed and its step fails.
constexpr std::chrono::minutes kToolTimeLimit{10};

// Runs the words as one command line of quoted words; its exit status, -1 when the
// line would not fit its 1024-byte buffer, could not run or ran past kToolTimeLimit.
int runCommand(const std::vector<std::string>& words);

// One indication of the LED task for a progress state. `alternate` belongs to the
// task: it flips after every alternating indication and survives state changes.
void showProgress(vantor::LedCtlI& led, int64_t state, bool& alternate);

// 0 equal, 1 different or skipped with --force, 2 not hashable.
int check_md5(const std::string& path);
bool write_md5(const std::string& path);

class Updater {
public:
    using Wait = std::function<void(std::chrono::seconds)>;
    using ClientFactory = std::function<std::unique_ptr<HttpClientI>(const std::string& url)>;
    using ImeiSource = std::function<uint64_t()>;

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

    // For tests: where packages are unpacked and installed, how the server is reached,
    // where the IMEI comes from and which settings store takes the server's settings.
    void setPaths(Paths paths) { m_paths = std::move(paths); }
    void setClientFactory(ClientFactory factory) { m_clientFactory = std::move(factory); }
    void setImeiSource(ImeiSource source) { m_imeiSource = std::move(source); }
    void setSettings(vantor::Parameters& settings) { m_settings = &settings; }
    void setDownloadLimits(DownloadLimits limits) { m_limits = limits; }
    void setDownloadCaFile(std::string caFile) { m_caFile = std::move(caFile); }

    static void defaultWait(std::chrono::seconds duration);
    static constexpr int kAttempts = 18;
    static constexpr uint64_t kFirmwareVersion = (1 << 16) | (6 << 8) | 4;

private:
    // The IMEI of the board's modem, 0 for none.
    static uint64_t readModemImei();
    void ledTask(std::shared_ptr<vantor::LedCtlI> led);
    void run(const std::string& commandLine, const std::string& errorText);

    std::future<void> m_task;
    std::atomic<bool> m_running{true};
    Wait m_wait;
    Paths m_paths;
    DownloadLimits m_limits;
    std::string m_caFile;
    ClientFactory m_clientFactory;
    ImeiSource m_imeiSource;
    vantor::Parameters* m_settings;
};
