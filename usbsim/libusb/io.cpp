// Event handling of the libusb stand-in: no transfers in flight (they are all synchronous),
// so events are hot-plug events alone, signalled through each context's wake-up pipe.

#include <cstdlib>

#include <libusb.h>

#include "usbsim/libusb/objects.h"
#include "usbsim/libusb/wake_pipe.h"

using namespace usbsim;

const libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context* context)
{
#ifdef _WIN32
    (void)context;
    return nullptr; // as libusb on Windows, which has no descriptors to poll
#else
    constexpr short kPollIn = 0x0001; // POLLIN
    context = host().resolve(context);
    if (!context)
        return nullptr;
    auto** fds = new const libusb_pollfd*[2];
    fds[0] = new libusb_pollfd{context->wakeFds[0], kPollIn};
    fds[1] = nullptr;
    return fds;
#endif
}

void LIBUSB_CALL libusb_free_pollfds(const libusb_pollfd** fds)
{
    if (!fds)
        return;
    for (auto** it = fds; *it; ++it)
        delete *it;
    delete[] fds;
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb, void*)
{
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* context, struct timeval*, int*)
{
    context = host().resolve(context);
    if (!context)
        return LIBUSB_ERROR_INVALID_PARAM;
    drainWakePipe(context->wakeFds[0]);
    bus().tick();
    dispatchHotplugEvents(context);
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* context, int* completed)
{
    return libusb_handle_events_timeout_completed(context, nullptr, completed);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* context)
{
    return libusb_handle_events_timeout_completed(context, nullptr, nullptr);
}

// Asynchronous transfers, streams and device memory: the simulated devices answer on
// endpoint 0 alone, synchronously, so nothing is ever submitted.

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets)
{
    if (isoPackets < 0)
        return nullptr;
    const std::size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) * isoPackets;
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer)
{
    if (!transfer)
        return;
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) && transfer->buffer)
        std::free(transfer->buffer);
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer*)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer*)
{
    return LIBUSB_ERROR_NOT_FOUND; // nothing was submitted
}

void LIBUSB_CALL libusb_transfer_set_stream_id(libusb_transfer*, uint32_t)
{
}

uint32_t LIBUSB_CALL libusb_transfer_get_stream_id(libusb_transfer*)
{
    return 0;
}

int LIBUSB_CALL libusb_alloc_streams(libusb_device_handle*, uint32_t, unsigned char*, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

int LIBUSB_CALL libusb_free_streams(libusb_device_handle*, unsigned char*, int)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

unsigned char* LIBUSB_CALL libusb_dev_mem_alloc(libusb_device_handle*, size_t)
{
    return nullptr;
}

int LIBUSB_CALL libusb_dev_mem_free(libusb_device_handle*, unsigned char*, size_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

// --- Event handling: no transfers in flight, so nothing to lock or wait for ---

int LIBUSB_CALL libusb_try_lock_events(libusb_context*)
{
    return 0;
}

void LIBUSB_CALL libusb_lock_events(libusb_context*)
{
}
void LIBUSB_CALL libusb_unlock_events(libusb_context*)
{
}

int LIBUSB_CALL libusb_event_handling_ok(libusb_context*)
{
    return 1;
}

int LIBUSB_CALL libusb_event_handler_active(libusb_context*)
{
    return 0;
}

void LIBUSB_CALL libusb_interrupt_event_handler(libusb_context* context)
{
    context = host().resolve(context);
    if (!context)
        return;
    wakePipe(context->wakeFds[1]);
}

void LIBUSB_CALL libusb_lock_event_waiters(libusb_context*)
{
}
void LIBUSB_CALL libusb_unlock_event_waiters(libusb_context*)
{
}

// Returns 1 when the time ran out, 0 when an event came.
int LIBUSB_CALL libusb_wait_for_event(libusb_context* context, struct timeval* tv)
{
    context = host().resolve(context);
    if (!context)
        return LIBUSB_ERROR_INVALID_PARAM;
    const int ms = tv ? static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000) : -1;
    return waitForWake(context->wakeFds[0], ms) ? 0 : 1;
}

int LIBUSB_CALL libusb_handle_events_locked(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*)
{
    return 1; // as on Linux: the pollable descriptors cover every timeout
}

int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*)
{
    return 0; // no transfer is pending, so none times out
}
