#include "vantor/modem.h"

#include <cstdlib>
#include <stdexcept>

#include "logger.h"
#include "vantor/exceptions.h"
#include "vantor/globals.h"
#include "vantor/shell.h"

namespace vantor {

namespace {

// execute_command_ret gives the output only; the status is appended by the shell
// after this fixed marker, so a tool that fails is told from one that printed.
const char kStatusTag[] = "vantor-exit-status:";

// A wedged modem can leave qmicli waiting for ever; no call of it takes this long.
constexpr std::chrono::seconds kToolTimeLimit{20};

// The quoted value after `key` (as in "IMEI: '3520...'"), from `from` on; empty when
// there is none. `from` moves past the value.
std::string quotedAfter(const std::string& text, const std::string& key, std::size_t& from) {
    auto at = text.find(key, from);
    if (at == std::string::npos) return {};
    auto open = text.find('\'', at + key.size());
    if (open == std::string::npos) return {};
    auto close = text.find('\'', open + 1);
    if (close == std::string::npos) return {};
    from = close + 1;
    return text.substr(open + 1, close - open - 1);
}

int cardStateOf(const std::string& state) {
    if (state == "present") return 1;
    if (state == "error") return 2;
    return 0;
}

}  // namespace

DummyModemCtl::DummyModemCtl(std::string wanInterface) : m_interface(std::move(wanInterface)) {}

uint64_t DummyModemCtl::getIMEI() { return Globals::m_board_config.imei; }

bool DummyModemCtl::setPowerState(bool /*on*/) { return true; }

QMIDeviceCtl::QMIDeviceCtl(std::string devicePath, std::string tool)
    : m_device(std::move(devicePath)), m_tool(std::move(tool)) {}

std::string QMIDeviceCtl::run(const std::vector<std::string>& args) {
    std::vector<std::string> words{m_tool, "-d", m_device};
    words.insert(words.end(), args.begin(), args.end());
    std::string line;
    if (!build_command(line, words)) throw modem_error("Modem command too long");
    line += std::string("; printf '\\n") + kStatusTag + "%d' \"$?\"";
    std::string output = execute_command_ret(line, kToolTimeLimit);
    auto at = output.rfind(std::string("\n") + kStatusTag);
    if (at == std::string::npos) throw modem_error("Cannot run " + m_tool);
    int status = std::atoi(output.c_str() + at + 1 + sizeof kStatusTag - 1);
    output.erase(at);
    if (status != 0) {
        // The tool's last newline would end the log line early.
        while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
        std::string what = args.empty() ? m_tool : args.front();
        throw modem_error(m_tool + " " + what + " failed (" + std::to_string(status) + "): " + output);
    }
    return output;
}

uint64_t QMIDeviceCtl::getIMEI() {
    std::string output = run({"--dms-get-ids"});
    std::size_t from = 0;
    std::string digits = quotedAfter(output, "IMEI:", from);
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::strtoull(digits.c_str(), nullptr, 10);
}

std::vector<CardStatus> QMIDeviceCtl::getCardStatus() {
    const std::string output = run({"--uim-get-card-status"});
    static const std::string kCard = "Card state:";
    std::vector<CardStatus> cards;
    // One block per slot, from its card state to the next; the first application
    // state inside the block is the slot's.
    for (auto at = output.find(kCard); at != std::string::npos;) {
        auto next = output.find(kCard, at + kCard.size());
        const std::string block = output.substr(at, next == std::string::npos ? next : next - at);
        std::size_t from = 0;
        CardStatus card;
        card.cardState = cardStateOf(quotedAfter(block, kCard, from));
        card.appState = quotedAfter(block, "Application state:", from);
        cards.push_back(card);
        at = next;
    }
    return cards;
}

// A step of the bool operations: false, with the reason logged, when the tool fails.
bool QMIDeviceCtl::attempt(const std::vector<std::string>& args) {
    try {
        run(args);
        return true;
    } catch (const modem_error& e) {
        Logger::log(level::error, "%s", e.what());
        return false;
    }
}

bool QMIDeviceCtl::setPowerState(bool on) {
    return attempt({on ? "--dms-set-operating-mode=online" : "--dms-set-operating-mode=low-power"});
}

bool QMIDeviceCtl::uimPowerOffSim(uint8_t slot) {
    return attempt({"--uim-sim-power-off=" + std::to_string(slot)});
}

bool QMIDeviceCtl::uimPowerOnSim(uint8_t slot) {
    return attempt({"--uim-sim-power-on=" + std::to_string(slot)});
}

bool QMIDeviceCtl::stopAutoconnect() { return attempt({"--wds-set-autoconnect-settings=disabled"}); }

bool QMIDeviceCtl::startAutoconnect() { return attempt({"--wds-set-autoconnect-settings=enabled"}); }

std::unique_ptr<ModemCtlI> make_modem_ctl(const BoardConfig& board, const std::string& qmiDevice) {
    if (board.modemType != 0) return std::make_unique<DummyModemCtl>(board.wanInterface);
    return std::make_unique<QMIDeviceCtl>(qmiDevice.empty() ? board.qmiDevicePath : qmiDevice);
}

}  // namespace vantor
