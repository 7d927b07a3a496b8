#pragma once

#include <QString>

// The folder where this user's named objects live (the lock files of NamedMutex). It
// must belong to this user alone: whoever else could create it, or anything in it,
// could hold this user's mutexes or pretend that a program of this user runs.
class RuntimeFolder {
public:
    enum class State {
        Ready,         // `path` is a folder of this user's, closed to everybody else
        CannotBeMade,  // the system refused to make or fix it, or something unfit of this user's is there
        HeldByAnother, // another user owns what lies in its place
    };

    struct Place {
        State state = State::CannotBeMade;
        QString path;    // the folder that was looked at
        QString problem; // why it is not Ready, for the log
    };

    // The session's runtime folder (XDG_RUNTIME_DIR) when it is fit for use; otherwise
    // "runtime-<user>" in the temporary folder, made for this user alone when missing.
    // A folder of this user's that others may open is closed to them first.
    // Windows keeps named objects in the session and needs no folder for them: there it
    // is the user's temporary folder, Ready only while it is the user's alone.
    static Place locate();
};
