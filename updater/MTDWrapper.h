// Flashes one image into one MTD device through the flash tool.
#pragma once

#include <string>

#include "LocalUpdaterI.h"

class MTDWrapper : public LocalUpdaterI {
public:
    MTDWrapper(std::string mtdDevice, std::string imagePath, std::string tool = "/usr/bin/mtd");

    virtual int erase_all();
    virtual int write_firmware();
    int update() override;

private:
    std::string m_device;
    std::string m_image;
    std::string m_tool;
};
