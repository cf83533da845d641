// Inner workings of the design tree shared by the cursor and viewpoint sources.
#ifndef ORVO_ORVO_TREE_INTERNAL_H
#define ORVO_ORVO_TREE_INTERNAL_H

#include <string>
#include <string_view>

#include "chd/orvo/orvo_cursor.h"
#include "chd/orvo/orvo_viewpoint.h"

class Orvo_tree {
  public:
    // Deeper hierarchies are not elaborated (their positions get no children); hier_ref and
    // descend report a path or a step below it with ORVO_TOO_DEEP.
    static constexpr long MAX_DEPTH = Orvo_design_viewpoint::MAX_TREE_DEPTH;

    static Orvo_design_link* make_root(Orvo_design_viewpoint* vpt);
    // Computes the binding (bound kind and level model) of a position from its object; a
    // position with nothing to expand takes its level kind at once.
    static void bind(Orvo_design_link* link);
    // Creates the children of an unexpanded position and sets its level kind.
    static void expand(Orvo_design_link* link);
    // Takes every position below link out of the tree (they become invalid) and releases them.
    static void release_children(Orvo_design_link* link);
    // Releases the children, binds the position again and leaves it unexpanded if hierarchical
    // (expanded again
    // when reexpand is true and it was expanded).
    static void rebuild(Orvo_design_link* link, bool reexpand);
    // Takes the whole tree out of use: every position becomes invalid; drops the root's count.
    static void drop(Orvo_design_link* root);

    static std::vector<Orvo_design_link*> const& children(Orvo_design_link* l) {
        return l->children_;
    }
    static unsigned long generation(Orvo_design_link const* l) { return l->gen_; }
    static bool pending(Orvo_design_link const* l) {
        return (l->flags_ & Orvo_design_link::PENDING) != 0;
    }
    static void set_pending(Orvo_design_link* l, bool on) {
        if (on)
            l->flags_ |= Orvo_design_link::PENDING;
        if (!on)
            l->flags_ &= ~static_cast<unsigned>(Orvo_design_link::PENDING);
    }
    // The child of l (expanded first) whose leafname is name and whose position flags are
    // flags; null when there is none.
    static Orvo_design_link* find_child(Orvo_design_link* l, std::string const& name,
                                        unsigned flags);
    // The same for a name given as a view (no string is built). Many children are looked up
    // through a name index that the position keeps until its children are released.
    static Orvo_design_link* find_child(Orvo_design_link* l, std::string_view name,
                                        unsigned flags);
};

#endif
