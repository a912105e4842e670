// Names shared by several subsystems: the module globals that the functions
// look up at each use, and attribute names read from more than one place.
#pragma once

#include "runtime/runtime.hpp"

namespace vantro::names {

// Module globals, looked up in the module's namespace at each use.
extern Name requests;
extern Name time;
extern Name logging;
extern Name os;
extern Name json;
extern Name random;
extern Name config;
extern Name VantroProgress;
extern Name NewConnectionError;
extern Name InvalidDataError;
extern Name VantroClientException;
extern Name prepare_data_payload;
extern Name list_to_str;
extern Name prepare_data_payload_proxy;

// Attributes and methods.
extern Name address;
extern Name status_code;
extern Name codes;
extern Name ok;
extern Name text;
extern Name get;
extern Name post;
extern Name path;
extern Name error;

}  // namespace vantro::names
