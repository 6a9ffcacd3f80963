/*
 * Turns the body of a server reply into a PellorUpdateAnswer. The JSON is parsed once, then each
 * key is looked up and type-checked before its value is taken, so a field that fails keeps its
 * default.
 */
#include "PellorUpdateAnswer.h"

#include <nlohmann/json.hpp>

#include "HttpClient.h"
#include "VersionNumber.h"

std::optional<PellorUpdateAnswer> ParsePellorUpdateAnswer(const std::string& body)
{
    // With exceptions off, malformed JSON yields a discarded value, which is not an object, so the
    // check below also catches syntax errors and an empty body.
    nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object())
        return std::nullopt;
    PellorUpdateAnswer result;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    // A missing version leaves latestVersion empty and reading goes on; text that fails IsVersion
    // rejects the whole answer.
    if (auto ver = text("ver")) {
        if (!platform::IsVersion(*ver))
            return std::nullopt;
        result.latestVersion = QString::fromStdString(*ver);
    }
    if (auto durl = text("durl"); durl && platform::IsHttpsUrl(*durl))
        result.downloadURL = QString::fromStdString(*durl);
    if (auto notes = text("notes"))
        result.releaseNotes = QString::fromStdString(*notes);
    // 2 or 0.5 sets the flag; 0 and the text "1" do not.
    if (auto it = answer.find("fuflag"); it != answer.end()) {
        if (it->is_boolean())
            result.forceUpdateFlag = it->get<bool>();
        else if (it->is_number_integer())
            result.forceUpdateFlag = it->get<int64_t>() != 0;
        else if (it->is_number_unsigned())
            result.forceUpdateFlag = it->get<uint64_t>() != 0;
        else if (it->is_number_float())
            result.forceUpdateFlag = it->get<double>() != 0.0;
    }
    return result;
}
