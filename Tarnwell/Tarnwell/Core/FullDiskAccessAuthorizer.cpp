/*
 * Creates the one shared authorizer on first use and returns it.
 */
#include "FullDiskAccessAuthorizer.h"

FullDiskAccessAuthorizer& FullDiskAccessAuthorizer::sharedInstance()
{
    static FullDiskAccessAuthorizer instance;
    return instance;
}
