/*
 * The simulated terminal's Wi-Fi (vqx-sim --wifi).
 *
 * No radio is simulated: the terminal's wireless interface is the machine's
 * loopback, so a host reaches the Wi-Fi worker at 127.0.0.1 on the port of
 * wifi.cfg. The network tools the worker runs are stand-ins under the root
 * (sim/standins: tavix-net, ifconfig, iwgetid, iwconfig) that keep the
 * interface's state in <root>/var/lib/vqx-sim/: "wifi.up" while the interface
 * is up, "wifi.ssid" the network it associated with, "wifi.ap-lost" while the
 * access point is out of reach. The link quality is the one of
 * <root>/proc/net/wireless.
 *
 * sim_wifi_install lays out what a terminal with Wi-Fi has, the first time
 * only (a terminal that starts again keeps its settings, or their absence):
 * wifi.cfg with DHCP, one access point "vqx-sim" and a listen port that was
 * free when it was chosen, and /proc/net/wireless at 70 %. It adds the control
 * socket's "wifi" command:
 *   wifi                 ssid=SSID|- interface=wlan0 up|down quality=N port=PORT
 *   wifi signal PERCENT  the link quality, 0 to 100
 *   wifi ap lost|back    the access point goes out of reach, or comes back
 */
#pragma once

#include <cstdint>
#include <string>

/* Call before the control socket starts, with VQX_ROOT set. 0 with the listen
 * port in *port, or -1 with a reason in *why. */
int sim_wifi_install(uint16_t *port, std::string *why);
