/*
 * Loads a board's settings from a JSON file over built-in defaults. Three tables tie JSON keys to
 * members of BoardConfig, and applyFile walks them, then handles the IMEI and the service table by
 * hand. Keys that are absent keep their defaults and unknown keys are ignored, but one bad value
 * makes load discard the whole file. The result is therefore either the defaults with all of the
 * file's values applied or the defaults alone.
 */
#include "vantor/board_config.h"

#include <stdexcept>

#include "json_util.h"
#include "logger.h"

namespace vantor {

namespace {

using json = nlohmann::json;

// Pairs a key with a pointer to member, so a new text setting needs only a row in kStrings and no
// code in applyFile. The two structs below do the same for flags and numbers.
struct StringField {
    const char* key;
    std::string BoardConfig::*member;
};
struct BoolField {
    const char* key;
    bool BoardConfig::*member;
};
struct IntField {
    const char* key;
    int BoardConfig::*member;
};

const StringField kStrings[] = {
    {"ledI2cDevice", &BoardConfig::ledI2cDevice},   {"fcUartPath", &BoardConfig::fcUartPath},
    {"rcUartPath", &BoardConfig::rcUartPath},       {"buttonGpioConsumer", &BoardConfig::buttonGpioConsumer},
    {"buttonGpioChip", &BoardConfig::buttonGpioChip}, {"wanInterface", &BoardConfig::wanInterface},
    {"qmiDevicePath", &BoardConfig::qmiDevicePath},
};
const BoolField kBools[] = {
    {"rcUartEnabled", &BoardConfig::rcUartEnabled},
    {"buttonEnabled", &BoardConfig::buttonEnabled},
    {"localUpdateEnabled", &BoardConfig::localUpdateEnabled},
};
const IntField kInts[] = {
    {"buttonGpioLine", &BoardConfig::buttonGpioLine},
    {"modemType", &BoardConfig::modemType},
};

// "0x4" -> 4; one bit only.
uint32_t serviceBit(const std::string& key) {
    // Three to ten characters means "0x" and one to eight digits, which fit in 32 bits, so the
    // shifts below lose nothing.
    if (key.size() < 3 || key.size() > 10 || key[0] != '0' || (key[1] != 'x' && key[1] != 'X'))
        throw std::invalid_argument("service key \"" + key + "\" is not a hex bit such as \"0x4\"");
    uint32_t bit = 0;
    for (size_t i = 2; i < key.size(); ++i) {
        char c = key[i];
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
        if (digit < 0) throw std::invalid_argument("service key \"" + key + "\" is not hex");
        bit = (bit << 4) | static_cast<uint32_t>(digit);
    }
    // Subtracting one clears the lowest set bit and sets those under it: 4 & 3 is 0 and passes,
    // while 6 & 5 is 4 and is refused.
    if (bit == 0 || (bit & (bit - 1)) != 0)
        throw std::invalid_argument("service key \"" + key + "\" is not a single bit");
    return bit;
}

// A script name is a plain file name inside the init script directory.
bool isScriptName(const std::string& name) {
    // A JSON string can hold a NUL, at which a C path would be cut short, so it is refused along
    // with slashes and the two dot names.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// Throws at the first value of the wrong type or form and may leave config half filled, so the
// caller has to drop it then.
void applyFile(BoardConfig& config, const json& doc) {
    for (const auto& f : kStrings) {
        if (auto it = doc.find(f.key); it != doc.end()) {
            if (!it->is_string()) throw std::invalid_argument(std::string("\"") + f.key + "\" is not a text");
            config.*f.member = it->get<std::string>();
        }
    }
    for (const auto& f : kBools) {
        if (auto it = doc.find(f.key); it != doc.end()) {
            if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + f.key + "\" is not true or false");
            config.*f.member = it->get<bool>();
        }
    }
    for (const auto& f : kInts) {
        if (auto it = doc.find(f.key); it != doc.end()) {
            // toInt32 writes to the member only when it succeeds.
            if (!detail::toInt32(*it, config.*f.member))
                throw std::invalid_argument(std::string("\"") + f.key + "\" is not a whole number");
        }
    }
    if (auto it = doc.find("imei"); it != doc.end()) {
        // The parser stores whole numbers without a minus sign as unsigned, so -1 and 1.5 are both
        // refused here.
        if (!it->is_number_unsigned()) throw std::invalid_argument("\"imei\" is not a positive whole number");
        config.imei = it->get<uint64_t>();
    }
    if (auto it = doc.find("services"); it != doc.end()) {
        if (!it->is_object()) throw std::invalid_argument("\"services\" is not an object");
        // The file's table replaces the built-in one: a board names the services it has.
        std::map<uint32_t, std::string> services;
        for (const auto& [key, value] : it->items()) {
            uint32_t bit = serviceBit(key);
            if (!value.is_string() || !isScriptName(value.get<std::string>()))
                throw std::invalid_argument("service \"" + key + "\" does not name a script file");
            // "0x4" and "0x04" are the same bit; the one visited later wins.
            services[bit] = value.get<std::string>();
        }
        // Moved in only once each entry has passed. An empty object leaves the board with no
        // services.
        config.services = std::move(services);
    }
}

}  // namespace

// The keys are single bits, the same rule serviceBit enforces for keys from a file.
std::map<uint32_t, std::string> BoardConfig::defaultServices() {
    return {
        {0x1, "S84vantor"},         {0x2, "S82ipcamera"},        {0x4, "S83streamer"},
        {0x8, "S81vantor-updater"}, {0x10, "S80vantor-connect"},
    };
}

// A missing file gives the defaults silently, a damaged one is logged first. Globals calls this
// during static initialisation, where an escaping exception would end the program, so errors from
// applyFile are caught here.
BoardConfig BoardConfig::load(const std::string& path) {
    json doc;
    std::string why;
    switch (detail::readJsonFile(path, doc, why)) {
        case detail::JsonFile::Missing: return BoardConfig{};
        case detail::JsonFile::Damaged:
            Logger::log(level::error, "Board configuration %s %s; using the defaults", path.c_str(), why.c_str());
            return BoardConfig{};
        case detail::JsonFile::Ok: break;
    }
    BoardConfig config;
    try {
        applyFile(config, doc);
    } catch (const std::exception& e) {
        Logger::log(level::error, "Board configuration %s: %s; using the defaults", path.c_str(), e.what());
        // Returns a fresh object because config may already hold some of the file's values.
        return BoardConfig{};
    }
    return config;
}

}  // namespace vantor
