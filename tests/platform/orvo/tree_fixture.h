// A small design built through the construction API, shared by the design tree tests.
//
//   TOP (schematic)
//     I1    by reference of part ALU_P, interface "sch" -> schematic ALU   (hierarchical)
//     I$5   bound directly to schematic ALU                                 (hierarchical)
//     U1    primitive instance of INV (pins A, P$3)
//     L1    by reference of part NAND2, interface "sim" -> valid model only (leaf)
//     N$1, CLK nets
//   ALU (schematic, pins A B Y)
//     G1    by reference of NAND2 (leaf), U2 primitive INV, I$2 bound to CORE
//     N$3 net
//   CORE (schematic): U9 primitive INV, N$9 net
#ifndef TESTS_PLATFORM_ORVO_TREE_FIXTURE_H
#define TESTS_PLATFORM_ORVO_TREE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "chd/core/core_fault.h"
#include "chd/orvo/orvo.h"
#include "chd/pelk/pelk.h"

struct Tree_design {
    Pelk_store store;
    Pelk_store_scope scope{store};
    Orvo_primitive_model__Ref inv{new Orvo_primitive_model(Core_rstr("/lib/INV"))};
    Orvo_valid_model__Ref nand_sim{new Orvo_valid_model(Core_rstr("/lib/NAND2_SIM"))};
    Orvo_symbol__Ref nand_sym{new Orvo_symbol(Core_rstr("/lib/NAND2_SYM"))};
    Orvo_part__Ref nand{new Orvo_part(Core_rstr("/lib/NAND2"))};
    Orvo_schematic__Ref core{new Orvo_schematic(Core_rstr("/lib/CORE"))};
    Orvo_schematic__Ref alu{new Orvo_schematic(Core_rstr("/lib/ALU"))};
    Orvo_part__Ref alu_p{new Orvo_part(Core_rstr("/lib/ALU_P"))};
    Orvo_schematic__Ref top{new Orvo_schematic(Core_rstr("/lib/TOP"))};
    Orvo_design_viewpoint__Ref vpt{new Orvo_design_viewpoint(Core_rstr("/lib/TOP_vpt"))};
    Orvo_ba_mgr__Ref ba0{new Orvo_ba_mgr(Core_rstr("/ba/first"))};
    Orvo_ba_mgr__Ref ba1{new Orvo_ba_mgr(Core_rstr("/ba/second"))};

    Tree_design() {
        Core_status st;
        inv->pins().add("A");
        inv->pins().add("P$3");
        for (char const* p : {"A", "B", "Y"}) nand->pins().add(p);
        nand->set_symbol(nand_sym);
        nand->add_interface("sim")->add_model_entry(nand_sim);
        core->add_prim_inst("U9", inv, st);
        core->add_net("N$9", st);
        for (char const* p : {"A", "B", "Y"}) alu->pins().add(p);
        alu->add_inst_by_ref("G1", nand, 0, st);
        alu->add_prim_inst("U2", inv, st);
        alu->add_model_inst("I$2", core, st);
        alu->add_net("N$3", st);
        for (char const* p : {"A", "B", "Y"}) alu_p->pins().add(p);
        alu_p->add_interface("sch")->add_model_entry(alu);
        top->add_inst_by_ref("I1", alu_p, 0, st);
        top->add_model_inst("I$5", alu, st);
        top->add_prim_inst("U1", inv, st);
        top->add_inst_by_ref("L1", nand, 0, st);
        top->add_net("N$1", st);
        top->add_net("CLK", st);
        vpt->set_top_model(top);
        vpt->add_ba(ba0, st, -1, Orvo_design_viewpoint::BA_WRITE);
        vpt->add_ba(ba1, st, -1, Orvo_design_viewpoint::BA_WRITE);
        write_all(st);
        EXPECT_TRUE(st.ok()) << st.arg_text(0, 0);
    }

    void write_all(Core_status& st) {
        for (Pelk_idable* o : std::initializer_list<Pelk_idable*>{
                 inv.get(), nand_sim.get(), nand_sym.get(), nand.get(), core.get(), alu.get(),
                 alu_p.get(), top.get(), vpt.get(), ba0.get(), ba1.get()}) {
            o->write(st);
        }
    }

    Orvo_design_cursor at(char const* path, long kind = 2) {
        Core_status st;
        Orvo_design_cursor c = vpt->hier_ref(path, st, Orvo_design_cursor::NULL_DC, kind);
        EXPECT_TRUE(st.ok()) << path;
        return c;
    }
};

inline std::string path_of(Orvo_design_cursor const& c) {
    Core_sbuf b;
    c.pathname(b, false);
    return b.rstr().to_string();
}

inline std::string leaf_of(Orvo_design_cursor const& c) {
    Core_sbuf b;
    c.leafname(b);
    return b.rstr().to_string();
}

#endif
