/*
 * Switches of the simulated contact EMV kernel (the sim/emvk_*.cpp files behind
 * platform/emv_kernel.h), for tests and the simulator.
 *
 * Fault injection: the N-th call (1-based, counted from the switch) of a
 * kernel function, named as in the header ("EMV_TerminalRiskMng", or one of
 * the contactless kernel's: sim_ctls_context.h), answers a chosen code instead
 * of running, so that every branch of the application's
 * driver can be reached. The card's own behaviour (its CVM list, its
 * cryptogram decision, its certificates) is the card profile's.
 *
 * Terminal risk management: the terminal's exception file (PANs the kernel
 * treats as listed) and a switch that fixes the random draw (1 to 99) of
 * random transaction selection.
 *
 * Objects outside a transaction: with no context (a null handle), the kernel's
 * data-object query answers from a table that a test fills.
 *
 * Main thread only, as the kernel is; the fault switches may also be armed
 * and cleared from another thread (the control socket's).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

/* The call-th call of the kernel function named function answers code. One
 * switch per function; setting it again replaces it. */
void sim_emv_fault_set(const char *function, int call, int code);
/* True for the name of a kernel function that consults the switches. */
bool sim_emv_fault_function(const char *function);
/* Clears every switch and call count. */
void sim_emv_fault_clear(void);

/* The PANs (5A, as the card gives it) on the exception file; empty: none. */
void sim_emv_set_exception_file(const std::vector<std::vector<uint8_t>> &pans);
/* Fixes the draw of random transaction selection at draw (1 to 99); 0 draws
 * at random again. */
void sim_emv_fix_random_draw(int draw);

/* The objects the last context held when EMV_Terminate closed it: for each
 * tag its length and whether every byte was zero (never the values). */
struct SimClosedObject {
    size_t length;
    bool zero;
};
std::map<uint32_t, SimClosedObject> sim_emv_closed_objects(void);

/* Holds value under tag (a tag number such as 0x9F02) for the null handle,
 * replacing any value. */
void sim_emv_set_object(uint32_t tag, const std::vector<uint8_t> &value);
/* Forgets every object of the null handle. */
void sim_emv_clear_objects(void);
