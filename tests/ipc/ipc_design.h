// The design both processes of the link tests load, each into its own store session.
#ifndef CHD_TESTS_IPC_DESIGN_H
#define CHD_TESTS_IPC_DESIGN_H

namespace ipc_test {

// Manager 0 ("timing") annotates /U1; manager 1 ("spare") has an empty file.
inline char const* const DESIGN = R"(
model INV_P primitive
  pin A Y

model HALF schematic
  inst V1 prim INV_P

model TOP schematic
  inst H1 model HALF
  inst U1 prim INV_P
  inst U2 prim INV_P
  inst U3 prim INV_P
  net N1 U1.Y U2.A
  prop U1 DELAY real 1.5
  prop U2 LABEL string first

viewpoint board top TOP
  primitive TECH string cmos

ba timing
  annot /U1 CAP real 0.5

ba spare
)";

// A client's own failure code.
inline unsigned const OWN = 0x7A0100FF;

}  // namespace ipc_test

#endif
