// Trov_id: the framework's identifier of an object that is about to be deleted.
//
// A tool that deletes a design object, a model or a whole viewpoint announces it with a Trov_id;
// the change-distribution layer hands the identifier to every interested client by constant
// reference and never looks inside. The identifier is a small value: a kind, a number chosen by
// the announcing tool (for design objects their dwid) and a path text. It owns its text.
#ifndef ORVO_TROV_ID_H
#define ORVO_TROV_ID_H

#include "chd/orvo/orvo_export.h"

#include <string>

class CHD_ORVO_EXPORT Trov_id {
  public:
    enum Kind { UNKNOWN = 0, DESIGN_OBJECT = 1, MODEL = 2, PART = 3, VIEWPOINT = 4, BA_MGR = 5 };

    Trov_id() = default;
    Trov_id(Kind kind, long number, std::string path)
        : kind_(kind), number_(number), path_(std::move(path)) {}

    Kind kind() const { return kind_; }
    long number() const { return number_; }
    std::string const& path() const { return path_; }  // "" when none was given

    bool operator==(Trov_id const& o) const {
        return kind_ == o.kind_ && number_ == o.number_ && path_ == o.path_;
    }
    bool operator!=(Trov_id const& o) const { return !(*this == o); }

  private:
    Kind kind_ = UNKNOWN;
    long number_ = 0;
    std::string path_;
};

#endif
