// Copies the listed files from one mounted partition to another.
#pragma once

#include "DeviceMount.h"
#include "Updater.h"

class FilesUpdater {
public:
    FilesUpdater(DeviceMount* source, DeviceMount* target, const FilesList* files);
    virtual ~FilesUpdater() = default;

    // The result of the last copy; throws std::runtime_error when a mount fails.
    int update();

private:
    DeviceMount* m_source;
    DeviceMount* m_target;
    const FilesList* m_files;
};
