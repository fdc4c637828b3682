// Resource numbers of orvane-agent.exe, shared by its resource script and
// the code that loads them. Plain defines: the resource compiler reads this.
#pragma once

// Notification-area icons, loaded by number by the presence thread.
#define IDI_ORVANE_LIBRE 1  // no phone drives the PC
#define IDI_ORVANE_PRISE 2  // a phone drives the PC
