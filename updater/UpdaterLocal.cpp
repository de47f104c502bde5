// Firmware flashing and the files update between partitions.
#include <memory>

#include "DeviceMount.h"
#include "FilesUpdater.h"
#include "MTDWrapper.h"
#include "Updater.h"
#include "logger.h"

using vantor::level;
using vantor::Logger;

// A check_md5 result of 2 ends the call with 2. With 0 nothing is flashed, but the hash is
// recorded again and the call succeeds. Any other result leads to the flash.
int Updater::update_local_firmware(const std::string& mtdDevice, const std::string& imagePath) {
    int hash = check_md5(imagePath);
    if (hash == 2) return 2;
    if (hash == 0) {
        write_md5(imagePath);
        return 0;
    }
    Logger::log(level::warn, "Updating...");
    int result;
    {
        auto flasher = std::make_unique<MTDWrapper>(mtdDevice, imagePath);
        result = flasher->update();
    }
    // Only a flash that returned 0 records the image's hash; the wait below follows a failed flash
    // too.
    if (result == 0) write_md5(imagePath);
    m_wait(std::chrono::seconds(10));
    return result;
}

int Updater::update_files(const std::string& sourceDevice, const std::string& mtdDevice,
                          const FilesList& files) {
    setFlashState(kStateWriting);
    try {
        // If either mount throws, no file is copied and the caller gets 254. Leaving the block
        // destroys the updater first, then the target, then the source.
        DeviceMount source(sourceDevice, "ext4", m_paths.mountFrom);
        MTDDeviceMount target(mtdDevice, "ubi0:rootfs", "ubifs", m_paths.mountTo);
        FilesUpdater updater(&source, &target, &files);
        updater.update();
        setFlashState(kStateDone);
    } catch (const std::exception& e) {
        Logger::log(level::critical, "Files update error: %s", e.what());
        setFlashState(kStateFailed);
        return 254;
    }
    return 0;
}
