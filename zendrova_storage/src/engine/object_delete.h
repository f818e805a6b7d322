#pragma once

#include "zendrova_io/result.h"
#include "zendrova_io/runtime/task.h"
#include "zendrova_storage/engine.h"

#include <string>

namespace zendrova_storage {

// Engine::delete_ without the name checks, for the engine's own objects in system
// volumes (a bucket's metadata record): same lock, same disks, same outcome rules.
zendrova_io::Task<zendrova_io::Result<void, StorageError>> delete_object_locked(Engine& engine,
                                                                                std::string volume,
                                                                                std::string key);

}  // namespace zendrova_storage
