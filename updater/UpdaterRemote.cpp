// The remote update: login by IMEI, settings, version report, install, outcome report.
#include <memory>
#include <string>

#include "Updater.h"
#include "logger.h"
#include "vantor/common.h"

using nlohmann::json;
using vantor::Globals;
using vantor::level;
using vantor::Logger;

uint64_t Updater::readModemImei() {
    return vantor::make_modem_ctl(Globals::m_board_config)->getIMEI();
}

namespace {

// A null document, as left by an empty reply, changes nothing and skips the save; other documents
// are merged as JSON text and saved at once.
void mergeSettings(vantor::Parameters& settings, const json& document) {
    if (document.is_null()) return;
    settings.merge(document.dump());
    settings.save();
}

}  // namespace

// The result is 0 on success, 18 for an update_error, 254 for an unexpected exception, and stays
// 16 when every attempt ended in an http, modem or lockfile error. Those three are retried; the
// other outcomes set report, which ends the loop.
int Updater::update_remote(const std::string& url, const std::string& packagePath) {
    std::unique_ptr<HttpClientI> client = m_clientFactory(url);
    json document;
    std::string message = "OK";
    int result = 16;
    bool report = false;

    for (int attempt = 1; attempt <= kAttempts && !report; ++attempt) {
        try {
            setFlashState(kStateChecking);
            uint64_t imei = m_imeiSource();
            if (imei == 0) throw vantor::modem_error("Empty IMEI");
            client->login(std::to_string(imei), m_settings->updaterPassword(), document);

            // Cleared so that the login reply is not merged into the settings if getLogin leaves
            // the document as it is.
            document = nullptr;
            client->getLogin(document);
            mergeSettings(*m_settings, document);

            client->postVersion(kFirmwareVersion, document);
            // Only a JSON true forces an install: a missing key, the number 1 or the text "true"
            // all give false.
            bool forced = document.is_object() && document.contains("forcedUpdate") &&
                          document["forcedUpdate"].is_boolean() &&
                          document["forcedUpdate"].get<bool>();
            requireNumber(document, "firmwareVersion");
            // The address matters only when there is something to install.
            if (forced) {
                // A forced reply without a text url makes the json library throw, which ends below
                // as 254 with no further attempt.
                std::string packageUrl = document.at("url").get<std::string>();
                download_and_install(packageUrl, packagePath);
            }

            document = nullptr;
            client->getConfig(document);
            mergeSettings(*m_settings, document);

            message = "OK";
            result = 0;
            report = true;
        } catch (const vantor::http_error& e) {
            Logger::log(level::error, "Http error: %s", e.what());
        } catch (const vantor::modem_error& e) {
            Logger::log(level::error, "Modem error: %s", e.what());
        } catch (const vantor::lockfile_error& e) {
            Logger::log(level::error, "Lockfile error: %s", e.what());
        } catch (const vantor::update_error& e) {
            Logger::log(level::critical, "Update error: %s", e.what());
            message = e.what();
            result = 18;
            report = true;
        } catch (const std::exception& e) {
            Logger::log(level::critical, "Unexpected error: %s", e.what());
            message = e.what();
            result = 254;
            report = true;
        }
        if (!report) {
            setFlashState(kStateFailed);
            m_wait(std::chrono::seconds(6));
        }
    }

    if (report) {
        // The outcome is posted outside the try block, so an exception from here reaches the
        // caller; main turns it into -1. When all attempts were used up, nothing is posted and the
        // state stays kStateFailed from the last one.
        client->postStatus(message, static_cast<uint64_t>(result), document);
        setFlashState(result == 0 ? kStateDone : kStateFailed);
    }
    return result;
}
