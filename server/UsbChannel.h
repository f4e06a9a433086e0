// What a USB worker tells its manager over the socket pair made before the
// fork, one byte a report.  The pair is private to the server: no other
// process can report for a worker or hold back its kill.
#pragma once

enum UsbWorkerReport : char {
    // No disk became usable: the manager stops the worker and power-cycles
    // the port.
    USB_REPORT_UNUSABLE = 'U',
    // An unkillable section begins (the worker waits for USB_REPORT_ACK
    // before it goes on) or ends.
    USB_REPORT_SECTION = 'S',
    USB_REPORT_SECTION_END = 'E',
    // The worker finalises the flag or asks for a module's reboot: it is
    // never stopped afterwards, and no other worker runs in this boot.
    // Acknowledged like a section.
    USB_REPORT_FINISH = 'F',
    // Manager to worker: the section or finish is granted.
    USB_REPORT_ACK = 'k',
};
