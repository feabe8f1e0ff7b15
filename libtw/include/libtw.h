#ifndef LIBTW_H
#define LIBTW_H
/*
 * libtw: open a Tarnwell device, read its version block, and trace the requests.
 *
 * A Tarnwell device is a USB device with idVendor 0x29AC and idProduct 0x0001. The library
 * works through libusb-1.0's default context, which the first tw_open() creates and which
 * lives until the process ends. It starts no threads and takes no locks.
 *
 * The trace: kdev_get_ver() reports its request, its failures and the bytes it received on
 * a levelled trace. On Windows the text goes to the debugger output (OutputDebugStringA),
 * where an attached debugger or a debug-output viewer shows it. Elsewhere the environment
 * variable LIBTW_TRACE names where the text goes: unset or empty, it is dropped; "stderr",
 * standard error; any other value, a file that each piece of text is appended to as it is
 * written (created when missing). The trace never waits for its target: text that the
 * target cannot take at once (a FIFO that nobody reads, or a full one) is dropped. How much
 * is written depends on the debug level only (kdev_set_debug_level()), never on the
 * environment.
 *
 * Calling order: tw_open(), then any number of kdev_get_ver(), then tw_close(). After
 * tw_open() returns, call tw_close() whenever the handle variable is not NULL, whatever the
 * result was: an open can fail after the device was opened.
 */

#if defined(_WIN32)
#define TW_API /* the DLL's exports are named in libtw.def; callers link its import library */
#elif defined(__GNUC__)
#define TW_API __attribute__((visibility("default")))
#else
#define TW_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The identity of a Tarnwell device in its USB device descriptor. */
#define TW_USB_VENDOR_ID 0x29AC
#define TW_USB_PRODUCT_ID 0x0001

/* libusb's device handle; opaque to callers of this library. */
struct libusb_device_handle;

/* Result codes of libtw's own; every other negative result is a libusb error code. (No comma
   after the last one: C89 allows none there.) */
enum tw_error {
    TW_SUCCESS = 0,
    TW_ERROR_NOT_FOUND = -19,  /* no Tarnwell device at the given index */
    TW_ERROR_SHORT_REPLY = -40 /* the device sent fewer bytes than were asked for */
};

/* Size in bytes of the version block that kdev_get_ver() fills. Offsets 0, 1 and 2 hold the
 * firmware version's last, second and first component; offset 3 the boot loader version,
 * major number in bits 7 to 4, minor number in bits 3 to 0. Bytes 4 to 8 carry no meaning
 * here. */
#define TW_VERSION_BLOCK_SIZE 9

/**
 * Open the index-th attached Tarnwell device and claim its interface 0.
 * @param handle [out] address of the caller's handle variable; must not hold an open handle
 *               (it is overwritten, not closed). Set to NULL first, then to the open handle
 *               once the device is opened.
 * @param index  Tarnwell devices to pass over, in libusb's list order; 0 is the first. Other
 *               devices are not counted. A negative index finds none.
 * @returns 0 on success;
 *          TW_ERROR_NOT_FOUND (-19) if fewer than index + 1 Tarnwell devices are attached
 *          (the variable stays NULL);
 *          LIBUSB_ERROR_ACCESS (-3) if the user may not open the device (on Linux: no udev
 *          rule grants it; the variable stays NULL);
 *          LIBUSB_ERROR_NO_DEVICE (-4) if the device left between open and claim;
 *          another negative libusb code from init, listing, open or claim.
 * @note Ownership: libtw owns the handle until tw_close(); never free it yourself. After a
 *       failed claim the variable still holds an open handle (interface 0 not claimed):
 *       call tw_close() whenever it is not NULL.
 * @note Threads: starts none, takes no lock; serialise the calls on one handle variable.
 */
TW_API int tw_open(struct libusb_device_handle** handle, int index);

/**
 * Release interface 0 of an open device and close it.
 * @param handle [in,out] address of a handle variable that tw_open() filled. Set to NULL.
 *               A NULL address, or a variable that holds NULL, is left alone.
 * @returns 0, always; a device that has gone closes all the same.
 */
TW_API int tw_close(struct libusb_device_handle** handle);

/**
 * Read the device's version block with its vendor request (IN, 9 bytes, 300 ms).
 * @param handle [in] address of a handle variable that holds an open handle.
 * @param buffer [out] at least TW_VERSION_BLOCK_SIZE bytes; holds what arrived, also after a
 *               short reply.
 * @returns 0 when all 9 bytes arrived;
 *          TW_ERROR_SHORT_REPLY (-40) when the device sent fewer;
 *          LIBUSB_ERROR_TIMEOUT (-7) when it did not answer within 300 ms;
 *          LIBUSB_ERROR_PIPE (-9) when it stalled the request;
 *          LIBUSB_ERROR_NO_DEVICE (-4) when it has gone;
 *          LIBUSB_ERROR_INVALID_PARAM (-2) when handle, the variable or buffer is NULL
 *          (nothing is sent);
 *          another negative libusb code on other failures.
 * @note Trace: at debug level 1 or more the request line, and after a complete reply a hex
 *       dump of the 9 bytes; at level 0 or more the error line of a failure.
 */
TW_API int kdev_get_ver(struct libusb_device_handle** handle, unsigned char* buffer);

/**
 * Set the process-wide debug level of the trace: messages of level 0 (errors) are written at
 * 0 or more, messages of level 1 (requests and data) at 1 or more; a negative level silences
 * everything. Any value is stored as it is. The level is 0 when the library is loaded.
 * @note Threads: a plain variable; set it before other threads use the library.
 */
TW_API void kdev_set_debug_level(int level);

/**
 * @returns the debug level that kdev_set_debug_level() stored last, or 0.
 */
TW_API int kdev_get_debug_level(void);

#ifdef __cplusplus
}
#endif

#endif /* LIBTW_H */
