// Link operations whose distributor or master operation is not part of this build yet.
//
// Every link operation of chd_master.h is built at present, so this file holds none. A slot
// added to the link before its operation exists goes here and does not pretend to work: it
// writes "CHD: link operation <name> is not available" to standard output, pushes CHD_FAILED
// (empty argument) onto the status when it has one, and answers null.
