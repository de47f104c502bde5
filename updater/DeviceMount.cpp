/*
 * Mounts a file system on a directory it creates, and undoes both on unmount. mount() begins by
 * calling unmount(), so it can be repeated on one object. The MTD variant first detaches and
 * re-attaches the UBI device through external commands, then relies on the base class for the
 * mount itself.
 */
#include "DeviceMount.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Updater.h"
#include "logger.h"

using vantor::level;
using vantor::Logger;

DeviceMount::DeviceMount(std::string device, std::string fsType, std::string directory)
    : m_device(std::move(device)), m_fsType(std::move(fsType)), m_directory(std::move(directory)) {}

DeviceMount::~DeviceMount() { DeviceMount::unmount(); }

int DeviceMount::mount() {
    // With nothing mounted yet this fails and logs a warning; its result is ignored on purpose.
    unmount();
    Logger::log(level::info, "Try mount device '%s' with fstype '%s' to dir '%s'\n",
                m_device.c_str(), m_fsType.c_str(), m_directory.c_str());
    // A directory left from an earlier run (EEXIST) is reused.
    if (::mkdir(m_directory.c_str(), 0755) != 0 && errno != EEXIST) {
        Logger::log(level::error, "Failed to create mount point: '%s'\n", std::strerror(errno));
        return -1;
    }
    int result = ::mount(m_device.c_str(), m_directory.c_str(), m_fsType.c_str(), 0, nullptr);
    if (result != 0)
        Logger::log(level::error, "Failed to mount source device: '%s'\n", std::strerror(errno));
    else
        Logger::log(level::info, "Partition mounted successfully at '%s'\n", m_directory.c_str());
    return result;
}

int DeviceMount::unmount() {
    int result = ::umount(m_directory.c_str());
    if (result != 0) {
        Logger::log(level::warn, "Failed to unmount partition: '%s'\n", std::strerror(errno));
        // Leaves the directory alone, since it may still be a mount point.
        return result;
    }
    // rmdir removes only an empty directory, so a non-zero result can also mean that the unmount
    // worked but the directory stayed.
    result = ::rmdir(m_directory.c_str());
    if (result != 0)
        Logger::log(level::warn, "Failed to remove mount point: '%s'\n", std::strerror(errno));
    else
        Logger::log(level::info, "Partition unmounted successfully: '%s'\n", m_directory.c_str());
    return result;
}

MTDDeviceMount::MTDDeviceMount(std::string mtdDevice, std::string volume, std::string fsType,
                               std::string directory)
    : DeviceMount(std::move(volume), std::move(fsType), std::move(directory)),
      m_mtdDevice(std::move(mtdDevice)) {}

int MTDDeviceMount::mount() {
    // errno says nothing about a child's failure: the device and the exit status do.
    int status = runCommand({"ubidetach", "-p", m_mtdDevice});
    // Not fatal: a device that was not attached cannot be detached. The final mount decides the
    // result.
    if (status != 0)
        Logger::log(level::error, "Failed to detach device: '%s' (exit status %d)\n",
                    m_mtdDevice.c_str(), status);
    status = runCommand({"ubiattach", "-p", m_mtdDevice});
    if (status != 0)
        Logger::log(level::error, "Failed to attach device: '%s' (exit status %d)\n",
                    m_mtdDevice.c_str(), status);
    return DeviceMount::mount();
}
