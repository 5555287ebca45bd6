import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { SettingSlider } from "../setting-controls";
import { Button } from "./button";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuTrigger,
} from "./dropdown-menu";
import SelectSingleInternal from "./select-single-internal";
import { Slider, SliderRange, SliderThumb, SliderTrack } from "./slider";
import { Tooltip, TooltipContent, TooltipTrigger } from "./tooltip";

describe("Button", () => {
  it("lets the caller's class replace a kit class of the same property", () => {
    render(<Button className="h-20">Go</Button>);
    const button = screen.getByRole("button", { name: "Go" });
    expect(button).toHaveClass("h-20");
    expect(button).not.toHaveClass("h-9");
    expect(button).toHaveAttribute("type", "button");
  });

  it("takes no click when loading and disabled", () => {
    const onClick = vi.fn();
    render(
      <Button appearance="loading" disabled onClick={onClick}>
        Wait
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Wait" });
    expect(button).toHaveClass("disabled:opacity-50", "opacity-70");
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });

  it.each(["green", "red", "amber", "gray"] as const)(
    "color %s: its tint replaces the ghost fill and the edge border",
    (color) => {
      render(
        <>
          <Button variant="ghost" color={color}>
            Ghost
          </Button>
          <Button variant="outline" color={color}>
            Outline
          </Button>
        </>,
      );
      const ghost = screen.getByRole("button", { name: "Ghost" });
      expect(ghost).toHaveClass(`tint-${color}`, "bg-tint/10", "hover:bg-tint/20", "text-tint");
      for (const replaced of ["bg-transparent", "hover:bg-hover", "text-muted-foreground"])
        expect(ghost).not.toHaveClass(replaced);
      const outline = screen.getByRole("button", { name: "Outline" });
      expect(outline).toHaveClass(`tint-${color}`, "border-tint/30", "bg-tint/10");
      for (const replaced of ["border-control-edge", "bg-muted-bg"])
        expect(outline).not.toHaveClass(replaced);
    },
  );
});

describe("Slider", () => {
  it("names the thumb and gives it the value text", () => {
    render(<SettingSlider label="Level" value={42} onChange={() => {}} />);
    const thumb = screen.getByRole("slider", { name: "Level" });
    expect(thumb).toHaveAttribute("aria-valuetext", "42%");
    expect(thumb).toHaveAttribute("aria-valuenow", "42");
  });

  it("sends each keyboard step and keeps an uncontrolled value itself", () => {
    const onValueChange = vi.fn();
    render(<Slider defaultValue={[10]} max={20} aria-label="Gain" onValueChange={onValueChange} />);
    const thumb = screen.getByRole("slider", { name: "Gain" });
    fireEvent.keyDown(thumb, { key: "ArrowRight" });
    fireEvent.keyDown(thumb, { key: "ArrowRight" });
    expect(onValueChange.mock.calls).toEqual([[[11]], [[12]]]);
    expect(thumb).toHaveAttribute("aria-valuenow", "12");
  });

  it("warns when it switches between controlled and uncontrolled", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { rerender } = render(<Slider value={[1]} aria-label="S" />);
    rerender(<Slider aria-label="S" />);
    expect(warn).toHaveBeenCalledWith(
      "Slider is changing from controlled to uncontrolled. Components should not switch from controlled to uncontrolled (or vice versa). Decide between using a controlled or uncontrolled value for the lifetime of the component.",
    );
  });

  it("refuses its parts outside a slider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    for (const part of [<SliderTrack />, <SliderRange />, <SliderThumb />]) {
      expect(() => render(part)).toThrow("useContext must be used within Slider.Root");
    }
  });
});

function TwoTooltips() {
  const [open, setOpen] = useState({ a: false, b: false });
  return (
    <>
      {(["a", "b"] as const).map((name) => (
        <Tooltip key={name} open={open[name]}>
          <TooltipTrigger>{name}</TooltipTrigger>
          <TooltipContent>tip {name}</TooltipContent>
        </Tooltip>
      ))}
      <button onClick={() => setOpen({ a: true, b: false })}>open a</button>
      <button onClick={() => setOpen({ a: true, b: true })}>open both</button>
      <button onClick={() => setOpen((o) => ({ ...o, a: false }))}>close a</button>
      <button onClick={() => setOpen({ a: false, b: false })}>close all</button>
    </>
  );
}

describe("Tooltip", () => {
  const press = (name: string) => act(() => fireEvent.click(screen.getByRole("button", { name })));
  const shown = () => [...document.querySelectorAll("[data-slot=tooltip-content]")];
  const frames = async (count: number) => {
    for (let i = 0; i < count; i++) {
      await act(() => new Promise((resolve) => requestAnimationFrame(() => resolve(null))));
    }
  };

  it("plays its exit when it closes alone", async () => {
    render(<TwoTooltips />);
    press("open a");
    await waitFor(() => expect(shown()).toHaveLength(1));
    press("close a");
    // Still leaving a few frames after the close: it animates out, then goes.
    await frames(3);
    expect(shown()).toHaveLength(1);
    await waitFor(() => expect(shown()).toHaveLength(0), { timeout: 3000 });
  });

  it("disappears at once when it closes while another is open", async () => {
    render(<TwoTooltips />);
    press("open both");
    await waitFor(() => expect(shown()).toHaveLength(2));
    press("close a");
    await frames(3);
    expect(shown().map((e) => e.textContent)).toEqual(["tip b"]);
    press("close all");
  });

  it("refuses its parts outside a tooltip", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<TooltipTrigger />)).toThrow("useContext must be used within Tooltip.Root");
  });
});

describe("DropdownMenu highlight", () => {
  it("draws one layer that moves between items and fades out in place", async () => {
    render(
      <DropdownMenu defaultOpen>
        <DropdownMenuTrigger>menu</DropdownMenuTrigger>
        <DropdownMenuContent>
          <DropdownMenuItem>one</DropdownMenuItem>
          <DropdownMenuItem>two</DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>,
    );
    const [one, two] = await screen.findAllByRole("menuitem");
    const layers = () =>
      [...document.querySelectorAll("[data-slot=dropdown-menu-highlight]")].map(
        (layer) => layer.parentElement?.textContent,
      );
    act(() => one!.focus());
    expect(layers()).toEqual(["one"]);
    act(() => two!.focus());
    expect(layers()).toEqual(["two"]);
    // Leaving the items: the layer stays on the last one while it fades out.
    act(() => (document.querySelector("[data-slot=dropdown-menu-content]") as HTMLElement).focus());
    expect(layers()).toEqual(["two"]);
  });
});

describe("SelectSingleInternal", () => {
  const options = [
    { label: "Solo", value: "solo" },
    {
      label: "Shared",
      options: [
        { label: "Dragons", value: "dragons" },
        { label: "Vampires", value: "vampires" },
      ],
    },
  ];

  it.each([
    ["an option inside a group", "vampires", "Vampires"],
    ["a top-level option", "solo", "Solo"],
    ["a value that matches nothing", "gone", "Pick one"],
  ])("shows %s by its label", (_, value, shown) => {
    render(
      <SelectSingleInternal
        inputId="campaign"
        options={options}
        value={value}
        placeholder="Pick one"
      />,
    );
    expect(screen.getByText(shown)).toBeInTheDocument();
  });

  it("lists groups under their headings and answers a pick with the option's value", () => {
    const onChange = vi.fn();
    render(
      <SelectSingleInternal
        inputId="campaign"
        ariaLabel="Campaign"
        options={options}
        value="solo"
        onChange={onChange}
      />,
    );
    const input = screen.getByLabelText("Campaign");
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(screen.getByText("Shared")).toBeInTheDocument();
    fireEvent.click(screen.getByText("Dragons"));
    expect(onChange).toHaveBeenCalledWith("dragons");
  });

  it("takes no pick when disabled", () => {
    render(
      <SelectSingleInternal inputId="campaign" ariaLabel="Campaign" options={options} isDisabled />,
    );
    const input = screen.getByLabelText("Campaign");
    expect(input).toBeDisabled();
    fireEvent.keyDown(input, { key: "ArrowDown" });
    expect(screen.queryByText("Dragons")).toBeNull();
  });
});
