#!/usr/bin/env python3
"""Writes a flat synthesised netlist of N cells in the JSON form Yosys writes (write_json).

Usage: gen_flat_netlist.py CELLS OUT.json

One top module "chip" with a clock, a 64-bit input and a 64-bit output bus, and CELLS cells of
the gate types Yosys maps to ($_AND_, $_OR_, $_XOR_, $_NOT_, $_DFF_P_), each driving a net of its
own from nets driven before it, so the design is connected without loops through gates. As
Yosys writes them: every cell has its port directions and a "src" attribute; one cell in ten
has a hidden name ($abc$...), one net in ten only a hidden name; one cell in a thousand takes a
constant input. The output is the same for the same CELLS; nothing random.
"""
import sys

WIDTH = 64
GATES = [("$_AND_", ("A", "B"), "Y"), ("$_OR_", ("A", "B"), "Y"), ("$_XOR_", ("A", "B"), "Y"),
         ("$_NOT_", ("A",), "Y")]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: gen_flat_netlist.py CELLS OUT.json")
    cells = int(sys.argv[1])
    if cells < WIDTH:
        sys.exit("gen_flat_netlist.py: at least %d cells" % WIDTH)
    clk = 2
    inputs = list(range(3, 3 + WIDTH))
    first = 3 + WIDTH  # the net of cell i is first + i
    outputs = [first + cells - WIDTH + j for j in range(WIDTH)]

    def driver(i, k):
        # An earlier net: an input bit for the first cells, else a cell's net before this one.
        if i % 1000 == 999 and k == 1:
            return '"1"'
        if i < WIDTH:
            return str(inputs[(i + k) % WIDTH])
        return str(first + (i * 7 + k * 13 + 1) % i)

    out = open(sys.argv[2], "w", buffering=1 << 20)
    w = out.write
    w('{\n  "creator": "gen_flat_netlist.py",\n  "modules": {\n    "chip": {\n')
    w('      "attributes": {\n        "top": "00000000000000000000000000000001",\n'
      '        "src": "chip.v:1.1-9.10"\n      },\n')
    w('      "ports": {\n')
    w('        "clk": {\n          "direction": "input",\n          "bits": [ %d ]\n        },\n' % clk)
    w('        "in": {\n          "direction": "input",\n          "bits": [ %s ]\n        },\n'
      % ", ".join(map(str, inputs)))
    w('        "out": {\n          "direction": "output",\n          "bits": [ %s ]\n        }\n'
      % ", ".join(map(str, outputs)))
    w('      },\n      "cells": {\n')
    for i in range(cells):
        name = "$abc$%d$auto_%d" % (i % 97, i) if i % 10 == 3 else "g%d" % i
        net = first + i
        sep = ",\n" if i + 1 < cells else "\n"
        if i % 8 == 7:
            w('        "%s": {\n          "hide_name": %d,\n          "type": "$_DFF_P_",\n'
              '          "parameters": {\n          },\n'
              '          "attributes": {\n            "src": "chip.v:%d.5-%d.20"\n          },\n'
              '          "port_directions": {\n            "C": "input",\n            "D": "input",\n'
              '            "Q": "output"\n          },\n'
              '          "connections": {\n            "C": [ %d ],\n            "D": [ %s ],\n'
              '            "Q": [ %d ]\n          }\n        }%s'
              % (name, 1 if name[0] == "$" else 0, i + 2, i + 2, clk, driver(i, 0), net, sep))
            continue
        gate, ins, y = GATES[i % len(GATES)]
        dirs = "".join('            "%s": "input",\n' % p for p in ins)
        conns = "".join('            "%s": [ %s ],\n' % (p, driver(i, k)) for k, p in enumerate(ins))
        w('        "%s": {\n          "hide_name": %d,\n          "type": "%s",\n'
          '          "parameters": {\n          },\n'
          '          "attributes": {\n            "src": "chip.v:%d.5-%d.20"\n          },\n'
          '          "port_directions": {\n%s            "%s": "output"\n          },\n'
          '          "connections": {\n%s            "%s": [ %d ]\n          }\n        }%s'
          % (name, 1 if name[0] == "$" else 0, gate, i + 2, i + 2, dirs, y, conns, y, net, sep))
    w('      },\n      "netnames": {\n')
    w('        "clk": {\n          "hide_name": 0,\n          "bits": [ %d ],\n'
      '          "attributes": {\n            "src": "chip.v:1.20-1.23"\n          }\n        },\n' % clk)
    w('        "in": {\n          "hide_name": 0,\n          "bits": [ %s ],\n'
      '          "attributes": {\n            "src": "chip.v:1.30-1.32"\n          }\n        },\n'
      % ", ".join(map(str, inputs)))
    w('        "out": {\n          "hide_name": 0,\n          "bits": [ %s ],\n'
      '          "attributes": {\n            "src": "chip.v:1.40-1.43"\n          }\n        }'
      % ", ".join(map(str, outputs)))
    for i in range(cells - WIDTH):
        name = "$abc$%d$new_n%d_" % (i % 97, i) if i % 10 == 5 else "n%d" % i
        w(',\n        "%s": {\n          "hide_name": %d,\n          "bits": [ %d ],\n'
          '          "attributes": {\n            "src": "chip.v:%d.5-%d.20"\n          }\n        }'
          % (name, 1 if name[0] == "$" else 0, first + i, i + 2, i + 2))
    w('\n      }\n    }\n  }\n}\n')
    out.close()


if __name__ == "__main__":
    main()
