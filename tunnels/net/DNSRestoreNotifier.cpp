/*
 * Hands out one process-wide notifier, built on the first call.
 */
#include "DNSRestoreNotifier.h"

DNSRestoreNotifier& DNSRestoreNotifier::instance()
{
    static DNSRestoreNotifier notifier;
    return notifier;
}
