// The transaction steps the SQLite and PostgreSQL backends share: leaving a nested batch, a body
// run in a transaction of its own unless a batch is open, and a rollback that keeps the failure
// which caused it.
//
// Each backend gives its own parts: exec(sql) runs one statement (false with the failure
// recorded in failure), open() says whether a transaction may still be open to roll back.
//
// Internal to the object store: included by the backends' sources, not installed.
#ifndef CHD_SRC_PLATFORM_PELK_PELK_TRANSACTION_H
#define CHD_SRC_PLATFORM_PELK_PELK_TRANSACTION_H

// Leaves one level of a batch (commit false dooms it): true when that closed the outermost
// batch, which the backend then commits or, doomed, rolls back; the doomed flag is cleared for
// the next batch. False (nothing more to do, a success) inside a nested batch or outside any.
inline bool pelk_leave_batch(int& depth, bool& doomed_flag, bool commit, bool& doomed) {
    if (depth == 0)
        return false;
    if (!commit)
        doomed_flag = true;
    if (--depth > 0)
        return false;
    doomed = doomed_flag;
    doomed_flag = false;
    return true;
}

// Rolls back when open() says there is something to roll back; the failure recorded before stays
// the one reported, not the rollback's.
template <class Failure, class Exec, class Open>
void pelk_roll_back_keeping(Failure& failure, Exec const& exec, Open const& open) {
    Failure const kept = failure;
    if (open())
        exec("ROLLBACK");
    failure = kept;
}

// Runs body inside the open batch (a failed body dooms the batch: the outermost end rolls it
// back), or else in a transaction of its own begun by begin; false, rolled back, when body or
// the commit fails.
template <class Failure, class Exec, class Open, class Body>
bool pelk_in_transaction(int batch_depth, bool& batch_doomed, Failure& failure, char const* begin,
                         Exec const& exec, Open const& open, Body& body) {
    if (batch_depth > 0) {
        if (body())
            return true;
        batch_doomed = true;
        return false;
    }
    if (!exec(begin))
        return false;
    if (body() && exec("COMMIT"))
        return true;
    pelk_roll_back_keeping(failure, exec, open);
    return false;
}

#endif
