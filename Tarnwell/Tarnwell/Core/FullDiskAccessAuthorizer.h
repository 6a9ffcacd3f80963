#pragma once
// Linux has no Full Disk Access gate: every process may read what its user may read, so the
// status is always "authorized" and there is nothing to request.
#include <cstdint>

class FullDiskAccessAuthorizer {
public:
    enum : uint64_t { NotDetermined = 0, Denied = 1, Authorized = 2 };

    static FullDiskAccessAuthorizer& sharedInstance();

    uint64_t authorizationStatus() const { return Authorized; }
    void requestAuthorization() const {}
};
