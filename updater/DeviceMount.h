// A mounted file system; the destructor unmounts it and removes its mount point.
#pragma once

#include <string>

class DeviceMount {
public:
    DeviceMount(std::string device, std::string fsType, std::string directory);
    virtual ~DeviceMount();
    DeviceMount(const DeviceMount&) = delete;
    DeviceMount& operator=(const DeviceMount&) = delete;

    virtual int mount();
    virtual int unmount();

    const std::string& device() const { return m_device; }
    const std::string& directory() const { return m_directory; }

protected:
    std::string m_device;
    std::string m_fsType;
    std::string m_directory;
};

// A UBI volume on an MTD device: re-attached before it is mounted.
class MTDDeviceMount : public DeviceMount {
public:
    MTDDeviceMount(std::string mtdDevice, std::string volume, std::string fsType,
                   std::string directory);
    int mount() override;

private:
    std::string m_mtdDevice;
};
