#include "j1939/catalogue.h"

#include <charconv>
#include <cstring>

// Pgn, Spn, DefaultTrr (ms), Reserved, Resolution (bar/bit), DataLength, StartByte, PgnName, SpnName.
// Rows 94..106 are the maker's own parameters in the proprietary range: full scale is a raw value of 40000.
const tPgnSpnEntry PgnSpnCatalogue[PgnSpnCatalogueCount] = {
    {1792, 4087, 100, 0, 0.16f, 1, 2, "General Purpose Valve Pressure", "Valve Pilot Pressure"},
    {64817, 1707, 1000, 0, 0.005f, 2, 4, "Fan Drive 2", "Hydraulic Fan 2 Motor Pressure"},
    {64836, 4303, 500, 0, 0.001f, 2, 0, "Aftertreatment 2 Fuel Control 2",
     "Aftertreatment 2 Fuel Pressure 2"},
    {64869, 4077, 500, 0, 0.001f, 2, 0, "Aftertreatment 1 Fuel Control 2",
     "Aftertreatment 1 Fuel Pressure 2"},
    {64876, 3838, 500, 0, 0.001f, 2, 6, "Aftertreatment 2 Air Control 2",
     "Aftertreatment 2 Secondary Air Pressure"},
    {64877, 3837, 500, 0, 0.001f, 2, 6, "Aftertreatment 1 Air Control 2",
     "Aftertreatment 1 Secondary Air Pressure"},
    {64900, 3640, 500, 0, 0.001f, 2, 0, "Engine Fluid Level/Pressure 9",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #17"},
    {64900, 3641, 500, 0, 0.001f, 2, 2, "Engine Fluid Level/Pressure 9",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #18"},
    {64900, 3642, 500, 0, 0.001f, 2, 4, "Engine Fluid Level/Pressure 9",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #19"},
    {64900, 3643, 500, 0, 0.001f, 2, 6, "Engine Fluid Level/Pressure 9",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #20"},
    {64901, 3636, 500, 0, 0.001f, 2, 0, "Engine Fluid Level/Pressure 8",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #13"},
    {64901, 3637, 500, 0, 0.001f, 2, 2, "Engine Fluid Level/Pressure 8",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #14"},
    {64901, 3638, 500, 0, 0.001f, 2, 4, "Engine Fluid Level/Pressure 8",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #15"},
    {64901, 3639, 500, 0, 0.001f, 2, 6, "Engine Fluid Level/Pressure 8",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #16"},
    {64902, 3632, 500, 0, 0.001f, 2, 0, "Engine Fluid Level/Pressure 7",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #9"},
    {64902, 3633, 500, 0, 0.001f, 2, 2, "Engine Fluid Level/Pressure 7",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #10"},
    {64902, 3634, 500, 0, 0.001f, 2, 4, "Engine Fluid Level/Pressure 7",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #11"},
    {64902, 3635, 500, 0, 0.001f, 2, 6, "Engine Fluid Level/Pressure 7",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #12"},
    {64903, 3628, 500, 0, 0.001f, 2, 0, "Engine Fluid Level/Pressure 6",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #5"},
    {64903, 3629, 500, 0, 0.001f, 2, 2, "Engine Fluid Level/Pressure 6",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #6"},
    {64903, 3630, 500, 0, 0.001f, 2, 4, "Engine Fluid Level/Pressure 6",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #7"},
    {64903, 3631, 500, 0, 0.001f, 2, 6, "Engine Fluid Level/Pressure 6",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #8"},
    {64904, 3624, 500, 0, 0.001f, 2, 0, "Engine Fluid Level/Pressure 5",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #1"},
    {64904, 3625, 500, 0, 0.001f, 2, 2, "Engine Fluid Level/Pressure 5",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #2"},
    {64904, 3626, 500, 0, 0.001f, 2, 4, "Engine Fluid Level/Pressure 5",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #3"},
    {64904, 3627, 500, 0, 0.001f, 2, 6, "Engine Fluid Level/Pressure 5",
     "Engine Intake Valve Actuation Oil Pressure for Cylinder #4"},
    {64907, 3611, 500, 0, 0.001f, 2, 0, "Aftertreatment 2 Gas Parameters",
     "Diesel Particulate Filter Intake Pressure 2"},
    {64907, 3612, 500, 0, 0.001f, 2, 2, "Aftertreatment 2 Gas Parameters",
     "Diesel Particulate Filter Outlet Pressure 2"},
    {64908, 3609, 500, 0, 0.001f, 2, 0, "Aftertreatment 1 Gas Parameters",
     "Diesel Particulate Filter Intake Pressure 1"},
    {64908, 3610, 500, 0, 0.001f, 2, 2, "Aftertreatment 1 Gas Parameters",
     "Diesel Particulate Filter Outlet Pressure 1"},
    {64926, 3499, 500, 0, 0.001f, 2, 0, "Aftertreatment 2 Air Control 1",
     "Aftertreatment 2 Supply Air Pressure"},
    {64926, 3500, 500, 0, 0.001f, 2, 2, "Aftertreatment 2 Air Control 1",
     "Aftertreatment 2 Purge Air Pressure"},
    {64927, 3485, 500, 0, 0.001f, 2, 0, "Aftertreatment 1 Air Control 1",
     "Aftertreatment 1 Supply Air Pressure"},
    {64927, 3486, 500, 0, 0.001f, 2, 2, "Aftertreatment 1 Air Control 1",
     "Aftertreatment 1 Purge Air Pressure"},
    {64928, 3494, 500, 0, 0.001f, 2, 0, "Aftertreatment 2 Fuel Control 1",
     "Aftertreatment 2 Fuel Pressure 1"},
    {64929, 3480, 500, 0, 0.001f, 2, 0, "Aftertreatment 1 Fuel Control 1", "Aftertreatment 1 Fuel Pressure"},
    {64993, 2609, 1000, 0, 0.16f, 1, 0, "Cab A/C Climate System Information",
     "Cab A/C Refrigerant Compressor Outlet Pressure"},
    {64998, 2580, 100, 0, 1.0f, 1, 0, "Hydraulic Braking System", "Hydraulic Brake Pressure Circuit 1"},
    {64998, 2581, 100, 0, 1.0f, 1, 1, "Hydraulic Braking System", "Hydraulic Brake Pressure Circuit 2"},
    {65112, 1725, 100, 0, 0.001f, 2, 0, "Air Suspension Control 4", "Bellow Pressure Front Axle Left"},
    {65112, 1726, 100, 0, 0.001f, 2, 2, "Air Suspension Control 4", "Bellow Pressure Front Axle Right"},
    {65112, 1727, 100, 0, 0.001f, 2, 4, "Air Suspension Control 4", "Bellow Pressure Rear Axle Left"},
    {65112, 1728, 100, 0, 0.001f, 2, 6, "Air Suspension Control 4", "Bellow Pressure Rear Axle Right"},
    {65130, 3549, 500, 0, 0.04f, 1, 4, "Engine Fuel/lube systems", "Engine Oil-Filter Outlet Pressure"},
    {65143, 136, 1000, 0, 0.005f, 2, 0, "Auxiliary Pressures", "Auxiliary Vacuum Pressure Reading"},
    {65143, 137, 1000, 0, 0.005f, 2, 2, "Auxiliary Pressures", "Auxiliary Gage Pressure Reading 1"},
    {65145, 141, 1000, 0, 0.005f, 2, 0, "Tire Pressure Control Unit Target Pressures",
     "Trailer, Tag Or Push Channel Tire Pressure Target"},
    {65145, 142, 1000, 0, 0.005f, 2, 2, "Tire Pressure Control Unit Target Pressures",
     "Drive Channel Tire Pressure Target"},
    {65145, 143, 1000, 0, 0.005f, 2, 4, "Tire Pressure Control Unit Target Pressures",
     "Steer Channel Tire Pressure Target"},
    {65146, 144, 1000, 0, 0.005f, 2, 0, "Tire Pressure Control Unit Current Pressures",
     "Trailer, Tag Or Push Channel Tire Pressure"},
    {65146, 145, 1000, 0, 0.005f, 2, 2, "Tire Pressure Control Unit Current Pressures",
     "Drive Channel Tire Pressure"},
    {65146, 146, 1000, 0, 0.005f, 2, 4, "Tire Pressure Control Unit Current Pressures",
     "Steer Channel Tire Pressure"},
    {65164, 1387, 1000, 0, 0.16f, 1, 2, "Auxiliary Analog Information", "Auxiliary Pressure #1"},
    {65164, 1388, 1000, 0, 0.16f, 1, 3, "Auxiliary Analog Information", "Auxiliary Pressure #2"},
    {65167, 1320, 1000, 0, 0.005f, 2, 0, "Supply Pressure 2", "Engine External Shutdown Air Supply Pressure"},
    {65170, 1208, 100, 0, 0.04f, 1, 0, "Engine Information", "Engine Pre-filter Oil Pressure"},
    {65172, 1203, 500, 0, 0.04f, 1, 0, "Engine Auxiliary Coolant", "Engine Auxiliary Coolant Pressure"},
    {65174, 1192, 100, 0, 0.04f, 1, 4, "Turbocharger Wastegate",
     "Engine Turbocharger Wastegate Actuator Control Air Pressure"},
    {65179, 1168, 1000, 0, 0.04f, 1, 0, "Turbocharger Information 1",
     "Engine Turbocharger Lube Oil Pressure 2"},
    {65190, 1127, 500, 0, 0.00125f, 2, 0, "Intake Manifold Information 1",
     "Engine Turbocharger 1 Boost Pressure"},
    {65190, 1128, 500, 0, 0.00125f, 2, 2, "Intake Manifold Information 1",
     "Engine Turbocharger 2 Boost Pressure"},
    {65190, 1129, 500, 0, 0.00125f, 2, 4, "Intake Manifold Information 1",
     "Engine Turbocharger 3 Boost Pressure"},
    {65190, 1130, 500, 0, 0.00125f, 2, 6, "Intake Manifold Information 1",
     "Engine Turbocharger 4 Boost Pressure"},
    {65197, 1091, 100, 0, 0.05f, 1, 0, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Front Axle, Left Wheel"},
    {65197, 1092, 100, 0, 0.05f, 1, 1, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Front Axle, Right Wheel"},
    {65197, 1093, 100, 0, 0.05f, 1, 2, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Rear Axle #1, Left Wheel"},
    {65197, 1094, 100, 0, 0.05f, 1, 3, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Rear Axle #1, Right Wheel"},
    {65197, 1095, 100, 0, 0.05f, 1, 4, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Rear Axle #2, Left Wheel"},
    {65197, 1096, 100, 0, 0.05f, 1, 5, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Rear Axle #2, Right Wheel"},
    {65197, 1097, 100, 0, 0.05f, 1, 6, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Rear Axle #3, Left Wheel"},
    {65197, 1098, 100, 0, 0.05f, 1, 7, "Wheel Application Pressure High Range Information",
     "Brake Application Pressure High Range, Rear Axle #3, Right Wheel"},
    {65198, 46, 1000, 0, 0.08f, 1, 0, "Air Supply Pressure", "Pneumatic Supply Pressure"},
    {65198, 1086, 1000, 0, 0.08f, 1, 1, "Air Supply Pressure", "Parking and/or Trailer Air Pressure"},
    {65198, 1087, 1000, 0, 0.08f, 1, 2, "Air Supply Pressure", "Service Brake Air Pressure Circuit #1"},
    {65198, 1088, 1000, 0, 0.08f, 1, 3, "Air Supply Pressure", "Service Brake Air Pressure Circuit #2"},
    {65198, 1089, 1000, 0, 0.08f, 1, 4, "Air Supply Pressure", "Auxiliary Equipment Supply Pressure"},
    {65198, 1090, 1000, 0, 0.08f, 1, 5, "Air Supply Pressure", "Air Suspension Supply Pressure"},
    {65213, 4211, 1000, 0, 0.005f, 2, 4, "Fan Drive 1", "Hydraulic Fan Motor Pressure"},
    {65245, 104, 1000, 0, 0.04f, 1, 0, "Turbocharger", "Engine Turbocharger Lube Oil Pressure 1"},
    {65246, 82, 1000, 0, 0.04f, 1, 0, "Air Start Pressure", "Engine Air Start Pressure"},
    {65263, 94, 500, 0, 0.04f, 1, 0, "Engine Fluid Level/Pressure 1", "Engine Fuel Delivery Pressure"},
    {65263, 100, 500, 0, 0.04f, 1, 3, "Engine Fluid Level/Pressure 1", "Engine Oil Pressure"},
    {65268, 241, 10000, 0, 0.04f, 1, 1, "Tire Condition", "Tire Pressure"},
    {65272, 123, 1000, 0, 0.16f, 1, 0, "Transmission Fluids 1", "Clutch Pressure"},
    {65272, 127, 1000, 0, 0.16f, 1, 3, "Transmission Fluids 1", "Transmission Oil Pressure"},
    {65273, 579, 1000, 0, 0.04f, 1, 2, "Axle Information", "Drive Axle Lift Air Pressure"},
    {65273, 2613, 1000, 0, 0.04f, 1, 4, "Axle Information", "Drive Axle Lube Pressure"},
    {65273, 2614, 1000, 0, 0.04f, 1, 7, "Axle Information", "Steering Axle Lube Pressure"},
    {65274, 116, 1000, 0, 0.04f, 1, 0, "Brakes", "Brake Application Pressure"},
    {65274, 117, 1000, 0, 0.04f, 1, 1, "Brakes", "Brake Primary Pressure"},
    {65274, 118, 1000, 0, 0.04f, 1, 2, "Brakes", "Brake Secondary Pressure"},
    {65275, 119, 1000, 0, 0.16f, 1, 0, "Retarder Fluids", "Hydraulic Retarder Pressure"},
    {65277, 159, 500, 0, 0.005f, 2, 1, "Alternate Fluid 1", "Engine Gas Supply Pressure"},
    {65278, 73, 1000, 0, 0.16f, 1, 0, "Auxiliary Water Pump Pressure", "Auxiliary Pump Pressure"},
    {65280, 1, 100, 0, 0.0015f, 2, 0, "Manufacturer specific - 60 bar", "General purpose 60 bar"},
    {65281, 2, 100, 0, 0.0025f, 2, 0, "Manufacturer specific - 100 bar", "General purpose 100 bar"},
    {65282, 3, 100, 0, 0.004f, 2, 0, "Manufacturer specific - 160 bar", "General purpose 160 bar"},
    {65283, 4, 100, 0, 0.00625f, 2, 0, "Manufacturer specific - 250 bar", "General purpose 250 bar"},
    {65284, 5, 100, 0, 0.01f, 2, 0, "Manufacturer specific - 400 bar", "General purpose 400 bar"},
    {65285, 6, 100, 0, 0.015f, 2, 0, "Manufacturer specific - 600 bar", "General purpose 600 bar"},
    {65286, 7, 100, 0, 0.025f, 2, 0, "Manufacturer specific - 1000 bar", "General purpose 1000 bar"},
    {65287, 8, 100, 0, 0.0017236894f, 2, 0, "Manufacturer specific - 1000 psi", "General purpose 1000 psi"},
    {65288, 9, 100, 0, 0.002585534f, 2, 0, "Manufacturer specific - 1500 psi", "General purpose 1500 psi"},
    {65289, 10, 100, 0, 0.0034473788f, 2, 0, "Manufacturer specific - 2000 psi", "General purpose 2000 psi"},
    {65290, 11, 100, 0, 0.005171068f, 2, 0, "Manufacturer specific - 3000 psi", "General purpose 3000 psi"},
    {65291, 12, 100, 0, 0.008618447f, 2, 0, "Manufacturer specific - 5000 psi", "General purpose 5000 psi"},
    {65292, 13, 100, 0, 0.017236894f, 2, 0, "Manufacturer specific - 10000 psi", "General purpose 10000 psi"},
};

uint16_t LookupDefaultTrr(uint16_t pgn, uint16_t spn) {
    uint16_t result = 100;
    // No early exit: with several matching rows the last one would win.
    for (const tPgnSpnEntry& row : PgnSpnCatalogue)
        if (row.Pgn == pgn && row.Spn == spn) result = static_cast<uint16_t>(row.DefaultTrr);
    return result;
}

const std::vector<PgnGroup>& PgnGroups() {
    static const std::vector<PgnGroup> groups = [] {
        std::vector<PgnGroup> list;
        for (int i = 0; i < PgnSpnCatalogueCount; ++i) {
            const tPgnSpnEntry& row = PgnSpnCatalogue[i];
            if (i == 0 || std::strcmp(row.PgnName, PgnSpnCatalogue[i - 1].PgnName) != 0)
                list.push_back(PgnGroup{row.Pgn, row.PgnName, i, 0});
            ++list.back().RowCount;
        }
        return list;
    }();
    return groups;
}

std::span<const tPgnSpnEntry> SpnRowsOfPgn(int32_t pgn) {
    for (const PgnGroup& group : PgnGroups())
        if (group.Pgn == pgn)
            return std::span<const tPgnSpnEntry>(PgnSpnCatalogue + group.FirstRow,
                                                 static_cast<size_t>(group.RowCount));
    return {};
}

const tPgnSpnEntry* FindCatalogueRow(int32_t pgn, int32_t spn) {
    for (const tPgnSpnEntry& row : PgnSpnCatalogue)
        if (row.Pgn == pgn && row.Spn == spn) return &row;
    return nullptr;
}

std::string PgnItemText(const tPgnSpnEntry& row) {
    return std::to_string(row.Pgn) + " - " + row.PgnName;
}

std::string SpnItemText(const tPgnSpnEntry& row) {
    return std::to_string(row.Spn) + " - " + row.SpnName;
}

std::optional<int32_t> ItemNumber(const std::string& itemText) {
    const std::string head = itemText.substr(0, itemText.find(' '));
    const char* first = head.data();
    const char* last = head.data() + head.size();
    // A sign may lead the digits.
    if (last - first > 1 && first[0] == '+' && first[1] != '-') ++first;
    int32_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}
