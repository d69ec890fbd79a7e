#pragma once
// How a data-miscompare report reads the compared bytes: bit 7 signed
// integer, bit 6 floating point, low 6 bits the size minus one; four codes
// are special.

enum DataType : int {
    UInt8Data = 0, UInt16Data = 1, UInt32Data = 3, UInt64Data = 7, UInt128Data = 15,
    Float16Data = 65, BFloat16Data = 66, FloatData = 67, DoubleData = 71, Float64xData = 73,
    Float128Data = 79, HFloat8Data = 80, BFloat8Data = 81,
    Int8Data = 128, Int16Data = 129, Int32Data = 131, Int64Data = 135, Int128Data = 143,
};
