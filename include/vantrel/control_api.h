/* vantrel control API: start and stop vantrel clients from any language that can call C.
 *
 * Every function may be called from any thread. Text arguments are NUL-terminated
 * UTF-8 owned by the caller (copied before the call returns; NULL counts as "").
 * Text results are allocated with malloc, never NULL, and owned by the caller,
 * who releases them with free(); the empty string means success.
 */
#ifndef VANTREL_CONTROL_API_H
#define VANTREL_CONTROL_API_H

#include <stdint.h>

#if defined(__GNUC__)
#define VANTREL_API __attribute__((visibility("default")))
#else
#define VANTREL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A new handle for one client instance; never 0. Handles stay valid until the process ends. */
VANTREL_API uintptr_t NewClientHandles(void);

/* Starts a client on `handle`; blocks until it runs or the start failed.
 * Returns "" when the client is running, else the error text.
 * Flags are 0 (false) or 1 (true). The library never reads standard input: with the
 * gateway enabled, an empty user name or password fails the start. */
VANTREL_API char* StartClientWrapper(
    uintptr_t handle,
    const char* socks5_addr,  /* host:port of the local SOCKS5 listener */
    const char* remote_addr,  /* server WebSocket URL, as entered */
    const char* http_addr,    /* host:port of the local HTTP proxy */
    uint8_t http_enabled,     /* run the local HTTP proxy */
    uint8_t skip_tls_verify,  /* accept any server certificate (wss, https) */
    uint8_t vpn_enable,       /* route through the WebVPN gateway */
    uint8_t vpn_force_logout, /* log other devices out of the gateway */
    uint8_t vpn_host_encrypt, /* encrypt the host name in gateway URLs */
    const char* vpn_target,   /* gateway host[:port] */
    const char* vpn_username, /* gateway user name */
    const char* vpn_password); /* gateway password */

/* Starts a client on `handle` from the JSON text of a client config file (NULL counts as
 * ""): an object with the keys of `vantrel client -config FILE`, comments and trailing commas
 * allowed, for example
 *   {"addr": "127.0.0.1:1080", "remote": "wss://vantrel.example.com/ws", "key": "my-key"}
 * Keys: addr, http, http_addr, remote, key, key_file, ws_header, skip_tls_verify, ca_file (a
 * PEM file of certificates trusted besides the system's), reconnect, tunnels, early_reply,
 * status_addr, auth, bypass, stall_limit, idle_limit, spill_limit, spill_dir; a key left out
 * keeps the default of its flag ("addr" "127.0.0.1:1080", "http_addr" "127.0.0.1:1086": this
 * machine only); a relative "key_file" is read from the working directory. The WebVPN gateway
 * is not used.
 * Blocks and returns like StartClientWrapper: "" when the client is running, else the error
 * text; a bad config fails before anything is started, with a text that names the key and
 * what was expected, such as: config: "addr": expected text host:port, got 1080 */
VANTREL_API char* StartClientWithConfig(uintptr_t handle, const char* config_json);

/* Stops the client running on `handle` (nothing to do when none runs). Always returns "". */
VANTREL_API char* StopClientWrapper(uintptr_t handle);

/* The status of the client on `handle` as one JSON object; never waits for a start in
 * progress. Like every text result it is allocated with malloc and owned by the caller, who
 * releases it with free().
 *   {"state":"connecting"}   a start is in progress
 *   {"state":"stopped"}      no client runs (never started, stopped, failed, or its tunnel lost);
 *                            after a failed start, or a client that ended on its own, it says
 *                            why: {"state":"stopped","reason":"...","lost":true} ("lost": true
 *                            when the client had been running, false for a failed start)
 *   otherwise the document of the status page's /status.json (see the README): "state" is
 *   "connected" or "reconnecting", with the traffic history, totals, tunnels and connections;
 *   a tunnel being dialled again gives its "retry_attempt", "next_try" and "last_error".
 * An unknown handle gives {"state":"stopped"} too. */
VANTREL_API char* StatusJsonWrapper(uintptr_t handle);

/* Waits for a change of the state of the client on `handle`, then gives its status as
 * StatusJsonWrapper does. `*seen` is the count of changes the caller has seen (0 at first):
 * the call returns at once when the handle's count differs from it, else as soon as it
 * changes or after `timeout_ms` milliseconds; `*seen` is then the count the status reflects,
 * for the next call. Changes: a start begins or ends, a stop ends, a tunnel goes down, comes
 * back, is dialled again or fails a try, the client ends on its own. Traffic is no change: a
 * caller that shows the counters waits about a second at a time. With `seen` NULL, or an
 * unknown handle, it returns at once. */
VANTREL_API char* WaitStatusChangeWrapper(uintptr_t handle, uint64_t* seen, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_CONTROL_API_H */
