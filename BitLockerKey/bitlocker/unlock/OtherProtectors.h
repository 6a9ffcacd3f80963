#pragma once
// Protector operations beside the password unlock: clear keys, checking a user password,
// and reading the recovery password back with the user password.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../metadata/Datum.h"
#include "../support/Memory.h"

// The VMK of the first clear-key protector (protection suspended).
bool get_vmk_from_clearkey(const bl::DatasetView& dataset, bl::SecureBuffer& vmk);
// The user-password protector's wrapped VMK and salt, from a valid block.
bool get_encryption_vmk(const uint8_t* block, size_t length, bl::Datum& ccm, uint8_t salt[16]);
// True when the password (UTF-8) unwraps that VMK.
bool is_password_valid(const bl::Datum& ccm, const char* password, const uint8_t salt[16]);
// The 55-character recovery password, unwrapped with the user password.
bool export_recovery_key(const uint8_t* block, size_t length, const char* password, std::string& text);
