// Everything the library offers, in one include:
//   #include <orbisto/orbisto.h>
//   TOrbisto::New()->SetIP("8.8.8.8")->SelectProvider(kind)->GetRequest()->Execute()->ToJSON()
// Each header below also stands alone for a program that wants less.
#pragma once

// The lookups: the facade, the services, the records and the errors.
#include <orbisto/facade.h>
#include <orbisto/interfaces.h>
#include <orbisto/record.h>
#include <orbisto/service.h>
#include <orbisto/services.h>
#include <orbisto/settings.h>
#include <orbisto/types.h>
#include <orbisto/version.h>

// Many addresses at once, the record cache, cancellation.
#include <orbisto/batch.h>
#include <orbisto/cache.h>
#include <orbisto/cancel.h>

// The offline database, its files and their upkeep.
#include <orbisto/database.h>
#include <orbisto/offline.h>
#include <orbisto/offline_data.h>

// What the front ends share: the caller's own address, record texts, the map page, address
// scanning, key masking, safe file writing.
#include <orbisto/addresses.h>
#include <orbisto/datetime.h>
#include <orbisto/file_writer.h>
#include <orbisto/getip.h>
#include <orbisto/jsontext.h>
#include <orbisto/map.h>
#include <orbisto/masking.h>
