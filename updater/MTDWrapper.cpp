/*
 * Runs the flash tool twice, erase and then write, and publishes each phase through
 * setFlashState() for the LED. A failed erase ends the update before anything is written.
 */
#include "MTDWrapper.h"

#include "Updater.h"
#include "logger.h"

using vantor::level;
using vantor::Logger;

MTDWrapper::MTDWrapper(std::string mtdDevice, std::string imagePath, std::string tool)
    : m_device(std::move(mtdDevice)), m_image(std::move(imagePath)), m_tool(std::move(tool)) {}

int MTDWrapper::erase_all() { return runCommand({m_tool, "erase", m_device}); }

int MTDWrapper::write_firmware() { return runCommand({m_tool, "write", m_image, m_device}); }

int MTDWrapper::update() {
    setFlashState(kStateErasing);
    // The state goes 2, 3, 0 on success and ends at 254 on either failure.
    if (erase_all() != 0) {
        Logger::log(level::error, "Update error on erase_all()");
        setFlashState(kStateFailed);
        return 3;
    }
    setFlashState(kStateWriting);
    if (write_firmware() != 0) {
        Logger::log(level::error, "Update error on write_firmware()\n");
        setFlashState(kStateFailed);
        return 4;
    }
    setFlashState(kStateDone);
    return 0;
}
