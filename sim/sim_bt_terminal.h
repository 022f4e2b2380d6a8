/*
 * Bluetooth on the simulated terminal (vqx-sim --bluetooth): the stand-in
 * adapter carrying RFCOMM (a host connects at <root>/host/rfcomm-1 for the
 * serial port, <root>/host/rfcomm-14 for the phone accessory protocol), the
 * authentication co-processor the accessory protocol signs with, and the
 * control socket's "bt" commands:
 *
 *   bt                         adapter=on|off daemon=N|none agent=PID|none
 *                              paired=ADDRESS,...|none; N numbers the stand-in
 *                              daemon's entry <root>/proc/N (no process of the
 *                              machine), PID is the agent's own process
 *   bt pair ADDRESS [PASSKEY]  asks the pairing agent (running only while the
 *                              terminal pairs) to pair the device: the passkey
 *                              (six digits, made up when not given) goes to the
 *                              terminal to confirm; answers passkey=PASSKEY, an
 *                              error when the terminal is not pairing
 *   bt adapter on|off          the adapter appears or goes away; off, it drops
 *                              its links and its channels leave host/
 *   bt kill-daemon             the Bluetooth daemon dies (its process entry goes)
 *
 * The tools the application runs (hciconfig, hcitool, dbus-send, bluetoothd,
 * killall, the agent) are the root's stand-ins; these commands act on their
 * state under <root>/var/lib/vqx-sim.
 */
#pragma once

#include <string>

/* Installs the adapter and the co-processor and adds the commands. 0, or -1
 * with a reason in *why. */
int sim_bt_terminal_install(std::string *why);

/* Asks the root's pairing agent to pair the device (address with ':', passkey
 * six digits). true when an agent took the request. */
bool sim_bt_agent_request(const std::string &address, const std::string &passkey);
