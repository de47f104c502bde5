/*
 * Mounts source and target, copies each listed pair with cp, then syncs. It does not unmount: that
 * is left to the DeviceMount objects, which it only points to and which must outlive it.
 */
#include "FilesUpdater.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "logger.h"

using vantor::level;
using vantor::Logger;

namespace {
[[noreturn]] void mountFailed(const DeviceMount& mount) {
    char text[256];
    // snprintf cuts a message longer than 255 characters.
    std::snprintf(text, sizeof text, "Failed mount device '%s' to dir '%s'",
                  mount.device().c_str(), mount.directory().c_str());
    throw std::runtime_error(text);
}
}  // namespace

FilesUpdater::FilesUpdater(DeviceMount* source, DeviceMount* target, const FilesList* files)
    : m_source(source), m_target(target), m_files(files) {}

int FilesUpdater::update() {
    if (m_source->mount() != 0) mountFailed(*m_source);
    if (m_target->mount() != 0) mountFailed(*m_target);
    int result = 0;
    for (const auto& [from, to] : *m_files) {
        // Joined without a separator, so list paths need a leading slash: "/mnt/from" and "/etc/a"
        // give "/mnt/from/etc/a".
        const std::string source = m_source->directory() + from;
        result = runCommand({"cp", "-rfv", "--", source, m_target->directory() + to});
        if (result != 0)
            Logger::log(level::error, "Failed to copy: '%s' (exit status %d)", source.c_str(),
                        result);
    }
    ::sync();
    return result;
}
