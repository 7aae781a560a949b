// Raw partition images (flash layer): the images of the manifest's table
// `system` checked against or written to NAND and NOR partitions, and image
// files written to flash and read back. Free functions on the borrowed
// database handle; no tree state.
//
// The bootloader phase of the run writes through WriteNORFlashFromFile; the
// others are the operations a caller may want on a single partition
// (rootcheck-flash-probe reaches each of them in the sandbox).
#pragma once

#include <string>

#include <sqlite3.h>

namespace vorn::upgrader {

// Reads back, for every `system` row of name, the row's size bytes of
// partition at offset and compares them with its digest; mismatch tells the
// last row, checkedCount grows by one per row. False when partition or name
// is empty or the query cannot be run.
bool ValidateNANDPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                           const std::string& name, bool& mismatch, unsigned int& checkedCount);
bool ValidateNORPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                          const std::string& name, bool& mismatch, unsigned int& checkedCount);

// Writes the image of name (at most maximumSize bytes) to the NAND partition
// at offset, then reads it back (a failed read-back is only reported). True
// when there is no such row.
bool RepairNANDPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                         unsigned int maximumSize, const std::string& name);
// RepairNANDPartition for the images "kernel" and "fdt".
bool RepairKernelPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                           unsigned int maximumSize);
bool RepairFDTPartition(sqlite3* db, const std::string& partition, unsigned int offset,
                        unsigned int maximumSize);

// The image "bootloader": whole at offset 0 of partition; over two
// partitions (the first firstSize bytes, the rest); or into the files
// /tmp/bl_one and /tmp/bl_two (/tmp/bl_single when it fits firstSize).
// True when there is no such row.
bool WriteBootloader(sqlite3* db, const std::string& partition, unsigned int maximumSize,
                     bool debug);
bool WriteSplitBootloader(sqlite3* db, const std::string& firstPartition, unsigned int firstSize,
                          const std::string& secondPartition, unsigned int secondSize, bool debug);
bool WriteSplitBootloaderToFiles(sqlite3* db, unsigned int firstSize, unsigned int secondSize,
                                 bool debug);

// imageFile (at most maximumSize bytes) written to the partition at offset
// and read back. For NAND the result is the write's (a failed read-back is
// only reported); for NOR a failed read-back fails it.
bool RepairNANDPartitionFromFile(const std::string& partition, unsigned int offset,
                                 unsigned int maximumSize, const std::string& imageFile,
                                 bool debug);
bool WriteNORFlashFromFile(const std::string& partition, unsigned int offset,
                           unsigned int maximumSize, const std::string& imageFile, bool debug);

}  // namespace vorn::upgrader
